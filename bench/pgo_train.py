"""The training run of the profile-guided build (ZUV_PGO, python/pgo.cmake).

    python3 bench/pgo_train.py BUILD_TREE_PYTHON_DIR

Runs an instrumented build of the extension over the benchmark's workload, so
that the optimised build learns which paths the common calls take: compile,
check and lint of the prompt-sized templates, messages mode, virtual imports,
the large templates, and a few failing calls for the error paths. The
instrumented module writes its profile when the interpreter exits.
"""

from __future__ import annotations

import sys

sys.dont_write_bytecode = True  # leave no cache in the source tree

import workload as w  # noqa: E402  (beside this file)


def main(package_dir: str) -> None:
    sys.path.insert(0, package_dir)
    import zuvlang

    small = w.read(w.TEMPLATES / "small.zuv")
    medium = "".join(w.medium_parts("zuv"))
    chat = w.read(w.TEMPLATES / "chat.zuv")
    modules = w.virtual_modules("zuv")

    for _ in range(2000):
        zuvlang.compile(small, vars=w.SMALL_VARS).output
        zuvlang.check(small, vars=w.SMALL_VARS)
    for _ in range(300):
        zuvlang.compile(medium, vars=w.MEDIUM_VARS).output
        zuvlang.check(medium, vars=w.MEDIUM_VARS)
        zuvlang.lint(medium, vars=w.MEDIUM_VARS)
        zuvlang.compile(chat, vars=w.CHAT_VARS).messages
        zuvlang.compile_virtual(modules, "main.zuv", vars=w.MEDIUM_VARS).output
        zuvlang.check_virtual(modules, "main.zuv", vars=w.MEDIUM_VARS)
        zuvlang.lint_virtual(modules, "main.zuv", vars=w.MEDIUM_VARS)
    large = (w.repeat_medium("zuv", w.MB)[0], w.plain_markdown(w.MB))
    for _ in range(3):
        for source in large:
            zuvlang.compile(source, vars=w.MEDIUM_VARS).output
            zuvlang.lint(source, vars=w.MEDIUM_VARS)
    for broken in ("{{ missing }}", "@if x:\nno end\n", "{{ upper(1, 2) }}"):
        for _ in range(100):
            try:
                zuvlang.compile(broken)
            except zuvlang.ZuvError:
                pass


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    main(sys.argv[1])
