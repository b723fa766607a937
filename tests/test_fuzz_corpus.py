"""The fuzz targets' seed corpus replayed against the ordinary build: each seed must still agree
with the reference, or differ only as documented or pending, so that what a campaign found stays
covered between campaigns."""

import sys

import pytest

from conftest import REPO_ROOT

FUZZ = REPO_ROOT / "fuzz"

if not (FUZZ / "harness.py").is_file():
    pytest.skip("no fuzz/ beside tests/: the seeds are replayed from a source tree", allow_module_level=True)
pytest.importorskip("_testcapi")
sys.path.insert(0, str(FUZZ))


@pytest.mark.parametrize("target", ["calls", "specifiers", "coroutines", "attributes"])
def test_seeds_agree_with_the_reference(monkeypatch, target):
    import harness

    # The targets install a stand-in bleak; the real one, if imported, is put back afterwards.
    monkeypatch.delitem(sys.modules, "bleak", raising=False)
    module = __import__(f"fuzz_{target}")
    seeds = sorted((FUZZ / "corpus" / target).iterdir())
    assert seeds, f"fuzz/corpus/{target} is empty"
    for seed in seeds:
        data = seed.read_bytes()
        recipe = module.decode(data)
        try:
            module.run(recipe)
        except harness.StopComparing:
            pass
        except harness.Divergence as error:
            pytest.fail(f"{seed.name}:{harness.report(data, recipe, error)}")
