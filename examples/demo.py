"""Compile the example support-agent prompt and print what the compiler produced."""

from pathlib import Path

import zuvlang

HERE = Path(__file__).resolve().parent


def main() -> None:
    result = zuvlang.compile_file(
        HERE / "support_agent.zuv",
        vars={
            "customer": {"name": "Ada", "plan": "pro"},
            "tickets": [
                {"id": 101, "title": "Cannot export invoices"},
                {"id": 102, "title": "Two-factor codes arrive late"},
            ],
        },
    )
    print(result.output, end="")
    for warning in result.warnings:
        print("warning:", warning)

    try:
        zuvlang.check("Hello {{ missing_name }}!\n")
    except zuvlang.ZuvError as err:
        print(f"\ncheck refused a template: {err.code}: {err}")


if __name__ == "__main__":
    main()
