"""The fuzz targets' seed corpus replayed against the ordinary build: each seed must still agree
with the reference, or differ only as documented or pending, so that what a campaign found stays
covered between campaigns."""

import pytest

from conftest import FUZZ, FUZZ_TARGETS, fuzz_target, run_fuzz_input


@pytest.mark.parametrize("name", FUZZ_TARGETS)
def test_seeds_agree_with_the_reference(bleak_entry_restored, name):
    target = fuzz_target(name)
    seeds = sorted((FUZZ / "corpus" / name).iterdir())
    assert seeds, f"fuzz/corpus/{name} is empty"
    for seed in seeds:
        run_fuzz_input(target, seed.read_bytes(), f"{seed.name}:")
