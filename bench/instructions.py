#!/usr/bin/env python3
"""Instructions per call of the common cases, counted by callgrind.

    python3 bench/instructions.py [PACKAGE_DIR]

Wall-clock figures of a shared machine swing by a third between runs of the
same build; an instruction count does not, so it is the figure to compare a
change by. Each case runs in two processes, both warmed up by one call
(imports, the first allocations): one makes CALLS more calls, the other none;
the figure is the difference of their totals divided by CALLS. PACKAGE_DIR (a build tree's `python`
directory) is put first on the path; without it the installed package runs.
Needs valgrind.
"""

from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
CALLS = 100

CASES = {
    "small": "zuvlang.compile(small, vars=w.SMALL_VARS).output",
    "chat": "zuvlang.compile(chat, vars=w.CHAT_VARS).messages",
    "medium": "zuvlang.compile(medium, vars=w.MEDIUM_VARS).output",
    "medium with map": "zuvlang.compile(medium, vars=w.MEDIUM_VARS, source_map=True).source_map",
    "virtual": "zuvlang.compile_virtual(modules, 'main.zuv', vars=w.MEDIUM_VARS).output",
    "lint": "zuvlang.lint(medium, vars=w.MEDIUM_VARS)",
}

# The child: one call to warm up, then `calls` more.
CHILD = """
import sys
sys.path.insert(0, {here!r})
if {package!r}:
    sys.path.insert(0, {package!r})
import workload as w
import zuvlang
small = w.read(w.TEMPLATES / "small.zuv")
medium = "".join(w.medium_parts("zuv"))
chat = w.read(w.TEMPLATES / "chat.zuv")
modules = w.virtual_modules("zuv")
{call}
for _ in range({calls}):
    {call}
"""


def total(call: str, package: str, calls: int) -> int:
    with tempfile.TemporaryDirectory() as scratch:
        script = Path(scratch) / "case.py"
        script.write_text(CHILD.format(here=str(HERE), package=package, calls=calls, call=call))
        out = Path(scratch) / "callgrind.out"
        subprocess.run(
            ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, str(script)],
            check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env={**os.environ, "PYTHONHASHSEED": "0"},
        )
        found = re.search(r"^(?:summary|totals):\s*(\d+)", out.read_text(), re.MULTILINE)
        if found is None:
            sys.exit("callgrind wrote no total")
        return int(found.group(1))


def count(call: str, package: str) -> float:
    return (total(call, package, CALLS) - total(call, package, 0)) / CALLS


def main() -> None:
    package = sys.argv[1] if len(sys.argv) > 1 else ""
    print(f"instructions per call (callgrind, {CALLS} calls)")
    for name, call in CASES.items():
        print(f"  {name:<18} {count(call, package):>12,.0f}")


if __name__ == "__main__":
    main()
