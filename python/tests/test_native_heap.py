"""The extension's own C++ heap stays private to it.

The module serves `new`/`delete` itself (mimalloc for small blocks, malloc for
large ones). That is only sound while no other library can bind to those
functions or hand us blocks from another C++ runtime: the module must export
nothing but its init function and must not load a shared libstdc++ or
mimalloc as a dependency of its own.
"""

import os
import shutil
import subprocess
import threading

import pytest

import zuvlang
from zuvlang import _zuvlang

SANITIZED = bool(os.environ.get("ZUV_SANITIZED"))
READELF = shutil.which("readelf")


def readelf(*flags):
    return subprocess.run([READELF, *flags, _zuvlang.__file__], check=True, capture_output=True,
                          text=True).stdout


@pytest.mark.skipif(READELF is None, reason="needs readelf")
def test_only_the_init_function_is_exported():
    defined = set()
    for line in readelf("--dyn-syms", "--wide").splitlines():
        fields = line.split()
        # Num: Value Size Type Bind Vis Ndx Name
        if len(fields) >= 8 and fields[0][:-1].isdigit() and fields[6] != "UND" and fields[4] != "LOCAL":
            defined.add(fields[7].split("@")[0])
    assert defined == {"PyInit__zuvlang"}


@pytest.mark.skipif(READELF is None, reason="needs readelf")
@pytest.mark.skipif(SANITIZED, reason="the sanitized build keeps the default heap")
def test_no_shared_cxx_runtime_or_allocator_is_linked():
    needed = [line for line in readelf("--dynamic").splitlines() if "(NEEDED)" in line]
    assert needed, "the dynamic section lists no libraries at all"
    assert not [line for line in needed if "libstdc++" in line or "mimalloc" in line]


def test_blocks_made_in_one_thread_are_freed_in_another():
    # Small blocks (values, nodes) and large ones (a 1 MB output) made by
    # compiles on worker threads and released on this one.
    big = "word " * 200_000
    sources = ["Hi {{name}}\n", big + "{{name}}\n", "@for x in xs:\n- {{x}}\n@end\n"]
    results = []
    lock = threading.Lock()

    def work(source):
        made = [zuvlang.compile(source, vars={"name": "Ada", "xs": list(range(50))}) for _ in range(20)]
        with lock:
            results.extend(made)

    threads = [threading.Thread(target=work, args=(source,)) for source in sources for _ in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert len(results) == 120
    assert {len(result.output) for result in results} >= {len("Hi Ada\n"), len(big) + 4}
    results.clear()
    assert zuvlang.compile(big + "end\n").output == big + "end\n"
