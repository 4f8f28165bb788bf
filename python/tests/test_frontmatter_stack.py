"""The deepest frontmatter on a small thread stack: a result or a ZuvError.

Each case runs in a child process (a crash must not take pytest with it), on
a thread with 64, 128 or 256 KiB of stack, through every entry point that
reads frontmatter.
"""

import json
import os
import subprocess
import sys

import pytest

SANITIZED = bool(os.environ.get("ZUV_SANITIZED"))

STACKS = [64 * 1024, 128 * 1024, 256 * 1024]


def block_mappings(levels):
    lines = [" " * (2 * i) + "k:" for i in range(levels - 1)]
    return "\n".join(lines) + "\n" + " " * (2 * (levels - 1)) + "k: v\n"


def aliased(levels):
    """`levels` sequences through aliases: each anchor holds one more level."""
    text = "a0: &a0 [x]\n"
    for i in range(1, levels - 1):
        text += f"a{i}: &a{i} [*a{i - 1}]\n"
    return text + f"deepest: *a{levels - 2}\n"


# The deepest frontmatter the reader takes: 128 levels.
FRONTMATTERS = {
    "128 block mappings": block_mappings(128),
    "128 flow sequences": "a: " + "[" * 127 + "]" * 127 + "\n",
    "128 levels through aliases": aliased(128),
}

CHILD = r"""
import json, sys, threading
sys.path[:0] = [p for p in sys.argv[4:]]
import zuvlang
frontmatter, entry, size = sys.argv[1], sys.argv[2], int(sys.argv[3])
source = "---\n" + frontmatter + "---\nBody\n"
modules = {"main.zuv": "---\n" + frontmatter + "---\n@extends \"./base.zuv\"\n",
           "base.zuv": "---\n" + frontmatter + "---\nBase\n"}
calls = {
    "compile": lambda: zuvlang.compile(source).output,
    "compile extends": lambda: zuvlang.compile_virtual(modules, "main.zuv").output,
    "check": lambda: zuvlang.check(source).warnings,
    "lint": lambda: zuvlang.lint(source).files,
    "scan_imports": lambda: zuvlang.scan_imports(source),
}
report = {}
def run():
    try:
        calls[entry]()
        report["ok"] = True
    except zuvlang.ZuvError as error:
        report["ok"] = False
        report["message"] = error.message
threading.stack_size(size)
thread = threading.Thread(target=run)
thread.start()
thread.join()
print(json.dumps(report))
"""

ENTRIES = ["compile", "compile extends", "check", "lint", "scan_imports"]


@pytest.mark.parametrize("size", STACKS, ids=[f"{s // 1024}KiB" for s in STACKS])
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("name", list(FRONTMATTERS))
def test_the_deepest_frontmatter_gives_a_result_or_an_error(name, entry, size):
    done = subprocess.run([sys.executable, "-c", CHILD, FRONTMATTERS[name], entry, str(size),
                           *sys.path], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, f"child ended with {done.returncode}\n{done.stderr[-2000:]}"
    report = json.loads(done.stdout.strip().splitlines()[-1])
    if report["ok"]:
        return
    message = report["message"]
    # Past 64 levels the values cannot become variables; the reader itself
    # stops only for the stack, and only where the stack is small.
    if "native stack nearly exhausted" in message:
        assert size < 128 * 1024 or SANITIZED, message
    else:
        assert "value nesting exceeds maximum depth of 64" in message, message
