"""Random inputs through the fuzz targets' decoders: the documented outcome every time, never a crash.

Hypothesis draws the bytes that the fuzz targets (fuzz/) decode into call shapes, hostile
characteristic specifiers and target collections, coroutine operations on a write, and attribute
assignments, so that the suite and the fuzzing explore the same inputs; each input runs through the
module and through the reference and must agree, or differ as documented.
"""

import sys

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import FUZZ_TARGETS, fuzz_target, run_fuzz_input


@pytest.mark.parametrize("name", FUZZ_TARGETS)
def test_random_inputs_agree_with_the_reference(bleak_entry_restored, name):
    target = fuzz_target(name)
    # Hypothesis raises the recursion limit while it runs. The inputs run under the limit that the
    # fuzzing has, which the deepest chains of patches meet on both sides: past the C recursion
    # limit the module's chains fail where the interpreter's, which use no C stack, go on.
    limit = sys.getrecursionlimit()

    @settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
    @given(data=st.binary(max_size=64))
    def agrees(data):
        raised = sys.getrecursionlimit()
        sys.setrecursionlimit(limit)
        try:
            run_fuzz_input(target, data)
        finally:
            sys.setrecursionlimit(raised)

    agrees()
