"""The release guards of .ci/release-check, run as the release jobs run them, on a copy of the
project's version files and targets with a dated changelog, and a dist directory of empty files
named as cibuildwheel, auditwheel and build name them."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
SCRIPT = ROOT / ".ci" / "release-check"
VERSION = re.search(r'^version = "([^"]+)"', (ROOT / "pyproject.toml").read_text(), re.M).group(1)
TARGETS = (ROOT / ".ci" / "wheel-targets").read_text().split()
NAME = "sensor_bleak_no_ack_patch"

# The platform tags each kind of target's wheel carries once repaired or built (auditwheel adds every
# older policy the module also meets: the x86_64 one is the name the wheel job here produced).
PLATFORM_TAGS = {
    "manylinux_x86_64": "manylinux1_x86_64.manylinux2014_x86_64.manylinux_2_17_x86_64.manylinux_2_5_x86_64",
    "manylinux_aarch64": "manylinux_2_17_aarch64.manylinux2014_aarch64",
    "musllinux_x86_64": "musllinux_1_2_x86_64",
    "musllinux_aarch64": "musllinux_1_2_aarch64",
    "macosx_x86_64": "macosx_10_13_x86_64",
    "macosx_arm64": "macosx_11_0_arm64",
    "win_amd64": "win_amd64",
    "win_arm64": "win_arm64",
}


def wheel_name(target, version=VERSION):
    python, platform = target.split("-", 1)
    interpreter = python.rstrip("t")
    return f"{NAME}-{version}-{interpreter}-{python}-{PLATFORM_TAGS[platform]}.whl"


@pytest.fixture
def project(tmp_path):
    for name in ("pyproject.toml", "meson.build"):
        shutil.copy(ROOT / name, tmp_path / name)
    (tmp_path / ".ci").mkdir()
    shutil.copy(ROOT / ".ci" / "wheel-targets", tmp_path / ".ci" / "wheel-targets")
    (tmp_path / "CHANGELOG.md").write_text(
        f"# Changelog\n\n## [Unreleased]\n\n## [{VERSION}] - 2027-01-15\n\n### Added\n\n- Everything.\n\n"
        "## [0.0.9] - 2026-12-01\n\n- Older.\n"
    )
    dist = tmp_path / "dist"
    dist.mkdir()
    (dist / f"{NAME}-{VERSION}.tar.gz").touch()
    for target in TARGETS:
        (dist / wheel_name(target)).touch()
    return tmp_path


def release_check(project, *args):
    return subprocess.run([sys.executable, str(SCRIPT), *args], cwd=project, capture_output=True, text=True)


def test_the_full_release_passes(project):
    result = release_check(project, "dist", f"v{VERSION}", "dist")
    assert result.returncode == 0, result.stderr
    assert f"the sdist and {len(TARGETS)} wheels of {VERSION}" in result.stdout


def test_notes_are_the_versions_section_alone(project):
    result = release_check(project, "notes", f"v{VERSION}")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "### Added\n\n- Everything.\n"


def remove_first_linux_wheel(project):
    (project / "dist" / wheel_name(TARGETS[0])).unlink()


def remove_windows_arm64_wheels(project):
    for target in TARGETS:
        if target.endswith("win_arm64"):
            (project / "dist" / wheel_name(target)).unlink()


def add_wheel_of_unknown_target(project):
    (project / "dist" / f"{NAME}-{VERSION}-cp310-cp310-win_amd64.whl").touch()


def add_second_wheel_for_target(project):
    python = TARGETS[0].split("-")[0]
    (project / "dist" / f"{NAME}-{VERSION}-{python}-{python}-manylinux_2_28_x86_64.whl").touch()


def replace_wheel_with_other_version(project):
    (project / "dist" / wheel_name(TARGETS[-1])).rename(project / "dist" / wheel_name(TARGETS[-1], "0.0.9"))


def remove_sdist(project):
    (project / "dist" / f"{NAME}-{VERSION}.tar.gz").unlink()


def add_stray_file(project):
    (project / "dist" / "notes.md").touch()


def add_universal_macos_wheel(project):
    (project / "dist" / f"{NAME}-{VERSION}-cp312-cp312-macosx_11_0_universal2.whl").touch()


def case(spoil, *rest):
    return pytest.param(spoil, *rest, id=spoil.__name__.replace("_", " "))


@pytest.mark.parametrize(
    "spoil, reason",
    [
        case(remove_first_linux_wheel, rf"no wheel for 1 target\(s\): {TARGETS[0]}$"),
        case(remove_windows_arm64_wheels, r"no wheel for \d+ target\(s\): .*win_arm64"),
        case(add_wheel_of_unknown_target, r"not in \.ci/wheel-targets: cp310-win_amd64"),
        case(add_second_wheel_for_target, rf"more than one wheel for {TARGETS[0]}"),
        case(replace_wheel_with_other_version, r"not a wheel of .* " + re.escape(VERSION)),
        case(remove_sdist, r"expected the one sdist .*, found none"),
        case(add_stray_file, r"notes\.md: neither a wheel nor the sdist"),
        case(add_universal_macos_wheel, r"not in \.ci/wheel-targets: cp312-macosx_universal2"),
    ],
)
def test_an_incomplete_or_mixed_set_is_refused(project, spoil, reason):
    spoil(project)
    result = release_check(project, "dist", f"v{VERSION}", "dist")
    assert result.returncode == 1
    assert re.search(reason, result.stderr, re.M), result.stderr


def tag_of_another_version(project):
    return "v0.0.9", r"tag v0\.0\.9 does not name the project's version"


def tag_without_v(project):
    return VERSION, rf"tag {re.escape(VERSION)} does not name"


def meson_of_another_version(project):
    meson = project / "meson.build"
    meson.write_text(meson.read_text().replace(f"version: '{VERSION}'", "version: '9.9.9'", 1))
    return f"v{VERSION}", r"differs from meson\.build's 9\.9\.9"


def changelog_without_the_version(project):
    (project / "CHANGELOG.md").write_text("# Changelog\n\n## [Unreleased]\n")
    return f"v{VERSION}", rf"CHANGELOG\.md has no section for {re.escape(VERSION)}"


def changelog_section_undated(project):
    (project / "CHANGELOG.md").write_text(f"# Changelog\n\n## [{VERSION}] - Unreleased\n\n- Everything.\n")
    return f"v{VERSION}", r"has no release date"


@pytest.mark.parametrize(
    "spoil",
    [case(tag_of_another_version), case(tag_without_v), case(meson_of_another_version),
     case(changelog_without_the_version), case(changelog_section_undated)],
)
@pytest.mark.parametrize("command", ["version", "dist", "notes"])
def test_a_release_of_another_version_is_refused(project, spoil, command):
    tag, reason = spoil(project)
    result = release_check(project, command, tag, *(["dist"] if command == "dist" else []))
    assert result.returncode == 1
    assert re.search(reason, result.stderr), result.stderr
    assert result.stdout == ""


def test_without_a_tag_an_undated_section_is_accepted(project):
    # Between releases the top section says Unreleased; main's CI checks the versions agree.
    changelog_section_undated(project)
    result = release_check(project, "version")
    assert (result.returncode, result.stdout) == (0, f"{VERSION}\n"), result.stderr
