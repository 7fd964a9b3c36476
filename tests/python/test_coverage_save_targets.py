"""Which existing files a save may replace, and how: never one the caller cannot write; by a new
file renamed over it only where that file can take its place exactly, otherwise by writing in
place; owner, group, mode and links kept either way."""

import os
import pwd
import stat
import subprocess
import tempfile

import pytest

import scenario
from coverage_records import coverage, fields, record, summary

NOBODY = pwd.getpwnam("nobody")
NEW_TEXT_COUNT = 7

SAVE = f"""
    import os, libpyzorvik as m
    entry = m.coverage.details()
    entry.count = {NEW_TEXT_COUNT}
    try:
        m.coverage.save(m.summary(), [entry], os.environ["TARGET"])
        print("saved")
    except RuntimeError as err:
        print(err)
"""


def saved_count(path):
    loaded = coverage.load(str(path))[1]
    return None if loaded is None else [e.count for e in loaded]


@pytest.fixture
def shared_dir():
    """A folder that another user can reach (pytest's own is private to its user)."""
    path = tempfile.mkdtemp(prefix="zorvik-save-")
    os.chmod(path, 0o755)
    yield path
    subprocess.run(["rm", "-rf", path], check=True)


def make_file(path, owner, mode):
    coverage.save(summary(), [record(count=1)], path)
    os.chown(path, owner, owner)
    os.chmod(path, mode)


# (folder owner, folder mode, file owner, file mode, outcome): "refused" leaves the old file,
# "in place" writes the same file (same inode).
AS_NOBODY = {
    "own read-only file": ("nobody", 0o755, "nobody", 0o444, "refused"),
    "root's file in own folder": ("nobody", 0o755, "root", 0o644, "refused"),
    "root's 0666 file in a sticky folder": ("root", 0o1777, "root", 0o666, "in place"),
    "writable file in a read-only folder": ("root", 0o755, "root", 0o666, "in place"),
}


@pytest.mark.skipif(scenario.cannot_switch_user() is not None,
                    reason=scenario.cannot_switch_user() or "")
@pytest.mark.parametrize("case", AS_NOBODY, ids=list(AS_NOBODY))
def test_a_save_as_another_user_never_exceeds_its_rights(shared_dir, case):
    folder_owner, folder_mode, file_owner, file_mode, outcome = AS_NOBODY[case]
    uid = {"nobody": NOBODY.pw_uid, "root": 0}
    folder = os.path.join(shared_dir, "folder")
    os.mkdir(folder)
    target = os.path.join(folder, "cov.json")
    make_file(target, uid[file_owner], file_mode)
    os.chown(folder, uid[folder_owner], uid[folder_owner])
    os.chmod(folder, folder_mode)
    before = os.stat(target)

    proc = scenario.run(SAVE, env={"TARGET": target}, cwd=shared_dir, user=NOBODY.pw_uid)

    after = os.stat(target)
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == \
        (before.st_uid, before.st_gid, file_mode)
    assert os.listdir(folder) == ["cov.json"]
    if outcome == "refused":
        assert proc.stdout == f"Error opening coverage output file: {target}\n"
        assert "Outputting" not in proc.stderr
        assert saved_count(target) == [1]
    else:
        assert proc.stdout == "saved\n"
        assert after.st_ino == before.st_ino
        assert saved_count(target) == [NEW_TEXT_COUNT]


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
def test_another_users_file_keeps_its_owner_group_and_mode(tmp_path):
    target = str(tmp_path / "cov.json")
    make_file(target, NOBODY.pw_uid, 0o640)
    coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], target)
    after = os.stat(target)
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == \
        (NOBODY.pw_uid, NOBODY.pw_uid, 0o640)
    assert saved_count(target) == [NEW_TEXT_COUNT]
    assert os.listdir(tmp_path) == ["cov.json"]


def test_every_name_of_a_hard_linked_file_sees_the_new_text(tmp_path):
    coverage.save(summary(), [record(count=1)], str(tmp_path / "one"))
    os.link(tmp_path / "one.json", tmp_path / "two.json")
    coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(tmp_path / "one"))
    assert os.path.samefile(tmp_path / "one.json", tmp_path / "two.json")
    assert saved_count(tmp_path / "two.json") == [NEW_TEXT_COUNT]
    assert sorted(os.listdir(tmp_path)) == ["one.json", "two.json"]


@pytest.mark.parametrize("length", [242, 255])
def test_names_up_to_the_longest_a_folder_takes(tmp_path, length):
    name = "n" * (length - len(".json")) + ".json"
    entries = [record(count=3, module="m")]
    for _ in range(2):  # a new file, then one replaced
        coverage.save(summary(), entries, str(tmp_path / name))
    assert [fields(e) for e in coverage.load(str(tmp_path / name))[1]] == \
        [fields(e) for e in entries]
    assert os.listdir(tmp_path) == [name]


def test_a_bind_mounted_file_is_written_in_place(tmp_path):
    source, target = tmp_path / "source.json", tmp_path / "target.json"
    coverage.save(summary(), [record(count=1)], str(source))
    target.touch()
    mounted = subprocess.run(["mount", "--bind", str(source), str(target)], capture_output=True)
    if mounted.returncode != 0:
        pytest.skip(f"mount --bind refused here: {mounted.stderr.decode().strip()}")
    try:
        coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(target))
        assert saved_count(source) == [NEW_TEXT_COUNT]
    finally:
        subprocess.run(["umount", str(target)], check=True)
    assert sorted(os.listdir(tmp_path)) == ["source.json", "target.json"]
