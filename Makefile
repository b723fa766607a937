# Every target builds into its own virtual environment, so a clean clone needs only a CPython
# with headers and a C++ compiler.
# PYTHON=python3.15 alone is enough: the version, and so the venv's name, is the interpreter's.
ifdef PYTHON
ifndef PYTHON_VERSION
PYTHON_VERSION := $(shell $(PYTHON) -c 'import sys; print(*sys.version_info[:2], sep=".")')
endif
else
PYTHON_VERSION ?= 3.12
PYTHON ?= $(shell .ci/find-python $(PYTHON_VERSION))
endif
VENV ?= .venv-$(PYTHON_VERSION)
# Extra meson options for the build, e.g. -Dwerror=true.
MESON_ARGS ?=

PIP_INSTALL = $(VENV)/bin/python -m pip install --quiet --disable-pip-version-check
BUILD_OPTIONS = $(foreach arg,$(MESON_ARGS),-Csetup-args=$(arg))

.PHONY: demo test bench typecheck lint format lint-tools sanitize valgrind fuzz fuzz-build install clean

demo: install
	$(VENV)/bin/python examples/demo.py

test: install
	$(VENV)/bin/pytest

# BENCH_ARGS=--quick for a smoke run, --json PATH for the figures as JSON.
bench: install
	$(VENV)/bin/python bench/bench_write.py $(BENCH_ARGS)

# The stubs against the built module, and the examples as a user's code under mypy --strict.
typecheck: install
	$(PIP_INSTALL) mypy
	$(VENV)/bin/mypy --strict --cache-dir=$(VENV)/mypy-cache examples
	cd $(VENV) && bin/python -m mypy.stubtest --mypy-config-file /dev/null sensor.bleak_no_ack_patch

# ruff over the Python (pyproject.toml's rules) and clang-format over the C++ and the benchmark's C
# (.clang-format), with the versions of .ci/lint-tools.txt in a virtual environment of their own.
# `make format` lays the C and C++ out as `make lint` expects; the Python is laid out by hand.
LINT_VENV ?= .venv-lint
CLANG_FORMAT_SOURCES = $(wildcard sensor/*.cpp sensor/*.hpp bench/*.c)
lint-tools:
	@test -n "$(PYTHON)" || { echo "CPython $(PYTHON_VERSION) not found" >&2; exit 1; }
	test -x $(LINT_VENV)/bin/python || $(PYTHON) -m venv $(LINT_VENV)
	$(LINT_VENV)/bin/python -m pip install --quiet --disable-pip-version-check -r .ci/lint-tools.txt

lint: lint-tools
	$(LINT_VENV)/bin/ruff check --no-cache .
	$(LINT_VENV)/bin/clang-format --dry-run --Werror $(CLANG_FORMAT_SOURCES)

format: lint-tools
	$(LINT_VENV)/bin/clang-format -i $(CLANG_FORMAT_SOURCES)

# The suite against a build with AddressSanitizer and UndefinedBehaviorSanitizer, any report fatal,
# run by the ordinary interpreter with the sanitizer runtime preloaded.
SANITIZER_VENV ?= .venv-sanitize-$(PYTHON_VERSION)
SANITIZER_PRELOAD = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libstdc++.so)
sanitize:
	$(MAKE) install VENV=$(SANITIZER_VENV) MESON_ARGS="-Dwerror=true -Db_sanitize=address,undefined -Db_ndebug=false -Dcpp_args=-fno-sanitize-recover=all"
	LD_PRELOAD="$(SANITIZER_PRELOAD)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
		PYTHONMALLOC=malloc $(SANITIZER_VENV)/bin/pytest -p no:faulthandler

# The core tests under valgrind's memcheck; reports the interpreter itself causes are suppressed by
# .ci/valgrind.supp, so that any report that is left fails. The core tests are the ones that run
# the module's C++ in this process: its initialisation, apply and reset, writes and the coroutine
# protocol. The rest add subprocesses, which valgrind does not follow, or long hypothesis and
# BlueZ runs of the same paths, at twenty to fifty times the cost. -P keeps the source tree off
# sys.path, so that only the installed module is imported.
VALGRIND_TESTS ?= tests/test_patched_write.py tests/test_apply_reset.py tests/test_module_init.py tests/test_coroutine_protocol.py
valgrind: install
	PYTHONMALLOC=malloc valgrind --quiet --error-exitcode=97 --suppressions=.ci/valgrind.supp \
		--num-callers=30 $(VENV)/bin/python -P -m pytest -p no:faulthandler -q $(VALGRIND_TESTS)

# Coverage-guided differential fuzzing (fuzz/): the module built by clang with libFuzzer coverage,
# ASan and UBSan, each target run for FUZZ_SECONDS from the seeds, FUZZ_JOBS workers per target.
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1
FUZZ_TARGETS ?= calls specifiers coroutines attributes
FUZZ_VENV ?= .venv-fuzz-$(PYTHON_VERSION)
FUZZ_WORK ?= build/fuzz
fuzz-build:
	@test -n "$(PYTHON)" || { echo "CPython $(PYTHON_VERSION) not found" >&2; exit 1; }
	fuzz/build $(PYTHON) $(FUZZ_VENV)

fuzz: fuzz-build
	fuzz/run $(FUZZ_VENV) $(FUZZ_SECONDS) $(FUZZ_JOBS) $(FUZZ_WORK) $(FUZZ_TARGETS)

install:
	@test -n "$(PYTHON)" || { echo "CPython $(PYTHON_VERSION) not found" >&2; exit 1; }
	test -x $(VENV)/bin/python || $(PYTHON) -m venv $(VENV)
	$(PIP_INSTALL) $(BUILD_OPTIONS) '.[test]'

clean:
	rm -rf .venv-* build
