# Every target builds into its own virtual environment, so a clean clone needs only a CPython
# with headers and a C++ compiler.
PYTHON_VERSION ?= 3.12
PYTHON ?= $(shell .ci/find-python $(PYTHON_VERSION))
VENV ?= .venv-$(PYTHON_VERSION)
# Extra meson options for the build, e.g. -Dwerror=true.
MESON_ARGS ?=

PIP_INSTALL = $(VENV)/bin/python -m pip install --quiet --disable-pip-version-check
BUILD_OPTIONS = $(foreach arg,$(MESON_ARGS),-Csetup-args=$(arg))

.PHONY: demo test bench typecheck install clean

demo: install
	$(VENV)/bin/python examples/demo.py

test: install
	$(VENV)/bin/pytest

bench: install
	$(VENV)/bin/python bench/bench_write.py

# The stubs against the built module, and the examples as a user's code under mypy --strict.
typecheck: install
	$(PIP_INSTALL) mypy
	$(VENV)/bin/mypy --strict --cache-dir=$(VENV)/mypy-cache examples
	cd $(VENV) && bin/python -m mypy.stubtest --mypy-config-file /dev/null sensor.bleak_no_ack_patch

install:
	@test -n "$(PYTHON)" || { echo "CPython $(PYTHON_VERSION) not found" >&2; exit 1; }
	test -x $(VENV)/bin/python || $(PYTHON) -m venv $(VENV)
	$(PIP_INSTALL) $(BUILD_OPTIONS) '.[test]'

clean:
	rm -rf .venv-* build
