"""Running code in a second interpreter with a GIL of its own: the API differs by CPython version.

The private modules used here ship with a CPython build but not with every installation of one
(Windows distributions may leave them out), so each use says why it is unavailable.
"""

import importlib.util
import sys

if sys.version_info >= (3, 13):
    _ISOLATED_MODULE = "_interpreters"
    _RUN_ISOLATED = "import _interpreters as i; i.exec(i.create(), {code!r})"
else:
    _ISOLATED_MODULE = "_xxsubinterpreters"
    _RUN_ISOLATED = "import _xxsubinterpreters as i; i.run_string(i.create(isolated=True), {code!r})"


def _missing(module):
    return importlib.util.find_spec(module) is None


if sys.version_info < (3, 12):
    ISOLATED_UNAVAILABLE = "no per-interpreter GIL before 3.12"
elif _missing(_ISOLATED_MODULE):
    ISOLATED_UNAVAILABLE = f"this CPython installation has no {_ISOLATED_MODULE}"
else:
    ISOLATED_UNAVAILABLE = None

SHARED_GIL_UNAVAILABLE = "this CPython installation has no _testcapi" if _missing("_testcapi") else None


def run_isolated_source(code):
    """Python source that runs `code` in an interpreter with its own GIL."""
    return _RUN_ISOLATED.format(code=code)
