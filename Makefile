# zuvlang — build and test entry points.
#   make demo   set up a fresh machine, build and install the package, compile an example
#   make test   set up a fresh machine and run every test: C++ and Python tests on a normal
#               build and on an AddressSanitizer + UBSan build, then the fuzz targets briefly
#               (the normal build also compiles the C++ benchmark programs, so they keep up,
#               and is optimised with a training run's profile, as the package is)

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
PY    ?= python3
JOBS  ?= $(shell nproc)
FUZZ_SECONDS ?= 30
# What building, installing and running the package needs, and what the
# tests add to it (GoogleTest, Google Benchmark, clang for the fuzz targets,
# the Python test tools and the readers the tests check outputs with).
BUILD_APT     := g++ pkg-config libyaml-dev libicu-dev libmimalloc-dev
BUILD_PY      := scikit-build-core cmake ninja
BUILD_IMPORTS := scikit_build_core
TEST_APT      := $(BUILD_APT) libgtest-dev libgmock-dev libbenchmark-dev clang-16 libclang-rt-16-dev llvm-16
TEST_PY       := $(BUILD_PY) pytest pytest-xdist hypothesis mypy ruamel.yaml sourcemap
TEST_IMPORTS  := $(BUILD_IMPORTS), pytest, xdist, hypothesis, mypy, ruamel.yaml, sourcemap

# The test builds keep line tables, all that the sanitizers' and the tests'
# reports need; full debug information would cost a third of their compile
# time and changes no generated code.
TEST_DEBUG_INFO := -g1

# The sanitizer runtimes are preloaded into the (unsanitized) interpreter for
# the sanitized extension; CPython's allocator is bypassed so ASan sees every
# block, and leak checks stay off because CPython keeps memory alive at exit.
ASAN_PRELOAD = $(shell gcc -print-file-name=libasan.so):$(shell gcc -print-file-name=libubsan.so)

ASAN_ENV = PYTHONMALLOC=malloc ZUV_SANITIZED=1 LD_PRELOAD=$(ASAN_PRELOAD) \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The Python tests of the build tree $(2), in the environment $(1): on every
# core at once (a module's tests that share costly work keep to one worker
# by an xdist_group), then those marked serial (they measure time) alone.
define pytest_run
	PYTHONPATH=$(CURDIR)/$(2)/python MYPYPATH=$(CURDIR)/$(2)/python $(1) \
	  $(PY) -m pytest -q -p no:cacheprovider -n $(JOBS) --dist loadgroup -m "not serial" python/tests
	PYTHONPATH=$(CURDIR)/$(2)/python MYPYPATH=$(CURDIR)/$(2)/python $(1) \
	  $(PY) -m pytest -q -p no:cacheprovider -m serial python/tests
endef

.PHONY: deps deps-build test test-core test-asan test-fuzz install demo bench clean

# Installs the missing Debian packages of the set $(1) (BUILD or TEST), then
# its Python packages when one of its modules, cmake or ninja is missing.
define install_missing
	@missing=""; \
	for p in $($(1)_APT); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	@$(PY) -c 'import $($(1)_IMPORTS)' 2>/dev/null && command -v cmake >/dev/null && command -v ninja >/dev/null \
	  || $(PY) -m pip install -q $($(1)_PY)
endef

deps-build:
	$(call install_missing,BUILD)

deps:
	$(call install_missing,TEST)

test: deps test-core test-asan test-fuzz

test-core:
	cmake -S . -B build/test -G Ninja -DZUV_WERROR=ON -DZUV_BENCH=ON -DZUV_PGO=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 $(TEST_DEBUG_INFO) -DNDEBUG" >/dev/null
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test -j $(JOBS) --output-on-failure
	$(call pytest_run,,build/test)

test-asan:
	cmake -S . -B build/asan -G Ninja -DZUV_WERROR=ON -DZUV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 \
	  -DCMAKE_CXX_FLAGS_DEBUG="$(TEST_DEBUG_INFO)" >/dev/null
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure
	$(call pytest_run,$(ASAN_ENV),build/asan)

test-fuzz:
	JOBS=$(JOBS) bash fuzz/run.sh $(FUZZ_SECONDS)

install: deps-build
	$(PY) -m pip install -q --no-build-isolation .

demo: install
	$(PY) examples/demo.py

bench: install
	$(PY) -m pip install -q -r bench/requirements.txt
	$(PY) bench/run.py
	@if command -v valgrind >/dev/null; then $(PY) bench/instructions.py; fi

clean:
	rm -rf build
