"""Running code in a second interpreter with a GIL of its own: the API differs by CPython version."""

import sys

if sys.version_info >= (3, 13):
    RUN_ISOLATED = "import _interpreters as i; i.exec(i.create(), {code!r})"
elif sys.version_info >= (3, 12):
    RUN_ISOLATED = "import _xxsubinterpreters as i; i.run_string(i.create(isolated=True), {code!r})"
else:
    RUN_ISOLATED = None  # no per-interpreter GIL before 3.12


def run_isolated_source(code):
    """Python source that runs `code` in an interpreter with its own GIL."""
    return RUN_ISOLATED.format(code=code)
