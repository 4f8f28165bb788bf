# zuvlang — build and test entry points.
#   make demo   set up a fresh machine, build and install the package, compile an example
#   make test   set up a fresh machine and run every test (C++ normal + sanitizer, pytest)

SHELL := /bin/bash
.SHELLFLAGS := -euo pipefail -c
PY    ?= python3
JOBS  ?= $(shell nproc)
APT_PKGS := g++ pkg-config libyaml-dev libicu-dev libgtest-dev libgmock-dev
PY_PKGS  := pytest hypothesis mypy scikit-build-core cmake ninja

.PHONY: deps test test-core test-asan test-python install demo clean

deps:
	@missing=""; \
	for p in $(APT_PKGS); do dpkg -s $$p >/dev/null 2>&1 || missing="$$missing $$p"; done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing >/dev/null; \
	fi
	@$(PY) -c 'import pytest, hypothesis, mypy, scikit_build_core' 2>/dev/null && command -v cmake >/dev/null && command -v ninja >/dev/null \
	  || $(PY) -m pip install -q $(PY_PKGS)

test: deps test-core test-asan test-python

test-core:
	cmake -S . -B build/test -G Ninja -DZUV_WERROR=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	cmake --build build/test -j $(JOBS)
	ctest --test-dir build/test -j $(JOBS) --output-on-failure

test-asan:
	cmake -S . -B build/asan -G Ninja -DZUV_WERROR=ON -DZUV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS=-O1 >/dev/null
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/asan -j $(JOBS) --output-on-failure

install: deps
	$(PY) -m pip install -q --no-build-isolation .

test-python:
	@if [ -f python/extension.cmake ]; then \
	  $(MAKE) --no-print-directory install && $(PY) -m pytest -q python/tests; \
	else echo "python extension not built yet: skipping pytest"; fi

demo: install
	$(PY) examples/demo.py

clean:
	rm -rf build
