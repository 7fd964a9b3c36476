"""Which existing files a save may replace, and how: never one the caller cannot write; by a new
file renamed over it only where that file can take its place exactly, otherwise by writing in
place; owner, group, mode and links kept either way."""

import os
import pwd
import shutil
import stat
import subprocess

import struct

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
def shared_dir(tmp_path):
    """A folder that another user works in: pytest's folders above it are private to their
    user, so that user's process starts in it and names everything relative to it."""
    path = tmp_path / "shared"
    path.mkdir(mode=0o755)
    return str(path)


def make_file(path, owner, mode):
    coverage.save(summary(), [record(count=1)], path)
    os.chown(path, owner, owner)
    os.chmod(path, mode)


# (folder owner, folder mode, file owner, file mode, outcome): "refused" leaves the old file,
# "in place" writes the same file (same inode), "replaced" renames a new file over it; the mode
# is kept either way, set-user-ID bit included, which the caller's write would clear.
AS_NOBODY = {
    "own read-only file": ("nobody", 0o755, "nobody", 0o444, "refused"),
    "root's file in own folder": ("nobody", 0o755, "root", 0o644, "refused"),
    "root's 0666 file in a sticky folder": ("root", 0o1777, "root", 0o666, "in place"),
    "writable file in a read-only folder": ("root", 0o755, "root", 0o666, "in place"),
    "own set-user-ID file": ("nobody", 0o755, "nobody", 0o4755, "replaced"),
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

    proc = scenario.run(SAVE, env={"TARGET": "folder/cov.json"}, cwd=shared_dir,
                        user=NOBODY.pw_uid)

    after = os.stat(target)
    assert (after.st_uid, after.st_gid, stat.S_IMODE(after.st_mode)) == \
        (before.st_uid, before.st_gid, file_mode)
    assert os.listdir(folder) == ["cov.json"]
    if outcome == "refused":
        assert proc.stdout == "Error opening coverage output file: folder/cov.json\n"
        assert "Outputting" not in proc.stderr
        assert saved_count(target) == [1]
    else:
        assert proc.stdout == "saved\n"
        assert (after.st_ino == before.st_ino) == (outcome == "in place")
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


# Bits that a write or a change of owner clears, on another user's file replaced by root.
CAPABILITY = struct.pack("<5I", 0x02000001, 1 << 10, 0, 0, 0)  # cap_net_bind_service+ep
CLEARED_BY_WRITING = {"set-user-ID": (0o4755, False), "set-group-ID": (0o2755, False),
                      "sticky": (0o1644, False), "file capability": (0o755, True)}


@pytest.mark.skipif(os.geteuid() != 0, reason="giving a file to another user needs root")
@pytest.mark.parametrize("case", CLEARED_BY_WRITING, ids=list(CLEARED_BY_WRITING))
def test_mode_bits_and_capabilities_are_carried_over_after_the_write(tmp_path, case):
    mode, capability = CLEARED_BY_WRITING[case]
    target = tmp_path / "cov.json"
    make_file(str(target), NOBODY.pw_uid, mode)
    if capability:
        os.setxattr(target, "security.capability", CAPABILITY)
    before = os.stat(target)
    coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(target))
    after = os.stat(target)
    assert after.st_ino != before.st_ino and saved_count(target) == [NEW_TEXT_COUNT]
    assert (stat.S_IMODE(after.st_mode), after.st_uid) == (mode, NOBODY.pw_uid)
    if capability:
        assert os.getxattr(target, "security.capability") == CAPABILITY
    assert os.listdir(tmp_path) == ["cov.json"]


def inode_flags(path):
    return subprocess.run(["lsattr", "-d", str(path)], capture_output=True, text=True,
                          check=True).stdout.split()[0]


@pytest.mark.parametrize("flag", list("dASsuc"))
def test_inode_flags_are_kept(tmp_path, flag):
    target = tmp_path / "cov.json"
    make_file(str(target), os.geteuid(), 0o644)
    marked = subprocess.run(["chattr", f"+{flag}", str(target)], capture_output=True, text=True)
    if marked.returncode != 0:
        pytest.skip(f"chattr +{flag} refused here: {marked.stderr.strip()}")
    before = inode_flags(target)
    coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(target))
    assert inode_flags(target) == before and saved_count(target) == [NEW_TEXT_COUNT]
    assert os.listdir(tmp_path) == ["cov.json"]


# Every name is made in the folder itself: a temporary's full path would be longer than the
# kernel takes.
@pytest.mark.parametrize("length", [4074, 4095])
def test_a_target_whose_full_path_is_as_long_as_the_kernel_takes(tmp_path, length):
    folder = str(tmp_path)
    while length - len(folder) - 1 > 255:
        folder = os.path.join(folder, "d" * min(200, length - len(folder) - 1 - 100))
    os.makedirs(folder)
    name = "n" * (length - len(folder) - 1 - len(".json")) + ".json"
    path = os.path.join(folder, name)
    assert len(path) == length
    for count in (1, NEW_TEXT_COUNT):  # a new file, then one replaced
        coverage.save(summary(), [record(count=count)], path)
        assert saved_count(path) == [count]
    assert os.listdir(folder) == [name]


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


def needs_root(reason):
    return pytest.mark.skipif(os.geteuid() != 0, reason=f"{reason} needs root")


# A link in a sticky folder that others may write is followed only as the kernel's protection
# of such folders would: when it belongs to the caller or to the folder's owner.
# (folder owner, folder mode, link owner, followed)
LINKS_IN_SHARED_FOLDERS = {
    "another user's link in a shared sticky folder": ("root", 0o1777, "nobody", False),
    "own link in a shared sticky folder": ("root", 0o1777, "root", True),
    "the folder owner's link": ("nobody", 0o1777, "nobody", True),
    "another user's link in a folder without the sticky bit": ("root", 0o777, "nobody", True),
    "another user's link in a sticky folder others cannot write": ("root", 0o1775, "nobody", True),
}


@needs_root("giving a link to another user")
@pytest.mark.parametrize("case", LINKS_IN_SHARED_FOLDERS, ids=list(LINKS_IN_SHARED_FOLDERS))
def test_links_in_shared_sticky_folders_are_followed_as_the_kernel_would(tmp_path, case):
    folder_owner, folder_mode, link_owner, followed = LINKS_IN_SHARED_FOLDERS[case]
    uid = {"nobody": NOBODY.pw_uid, "root": 0}
    secret = tmp_path / "private.json"
    make_file(str(secret), 0, 0o600)
    shared = tmp_path / "shared"
    shared.mkdir()
    os.chown(shared, uid[folder_owner], uid[folder_owner])
    os.chmod(shared, folder_mode)
    link = shared / "cov.json"
    link.symlink_to(secret)
    os.lchown(link, uid[link_owner], uid[link_owner])

    if followed:
        coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(link))
        assert saved_count(secret) == [NEW_TEXT_COUNT]
    else:
        with pytest.raises(RuntimeError) as err:
            coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(link))
        assert str(err.value) == f"Error opening coverage output file: {link}"
        assert saved_count(secret) == [1]
    assert stat.S_IMODE(secret.stat().st_mode) == 0o600 and secret.stat().st_uid == 0
    assert os.readlink(link) == str(secret) and os.listdir(shared) == ["cov.json"]
    assert sorted(os.listdir(tmp_path)) == ["private.json", "shared"]


# The kernel follows at most 40 links in one lookup.
@pytest.mark.parametrize("links,saved", [(40, True), (41, False)])
def test_as_many_links_are_followed_as_the_kernel_follows(tmp_path, links, saved):
    target = tmp_path / "target.json"
    make_file(str(target), os.geteuid(), 0o644)
    for index in range(links):
        following = target if index == links - 1 else tmp_path / f"link{index + 1}.json"
        (tmp_path / f"link{index}.json").symlink_to(following)
    if saved:
        coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(tmp_path / "link0"))
        assert saved_count(target) == [NEW_TEXT_COUNT]
    else:
        with pytest.raises(RuntimeError, match="^Error opening coverage output file: "):
            coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(tmp_path / "link0"))
        assert saved_count(target) == [1]
    assert len(os.listdir(tmp_path)) == links + 1


def xattrs_unsupported(folder):
    """Why files in `folder` cannot carry user attributes and access lists, or None."""
    probe = folder / "probe"
    probe.touch()
    try:
        os.setxattr(probe, "user.probe", b"1")
        if shutil.which("setfacl") is None:
            return "setfacl (package acl) is missing"
        acl = subprocess.run(["setfacl", "-m", "u:nobody:r", str(probe)], capture_output=True,
                             text=True)
        return acl.stderr.strip() or None if acl.returncode != 0 else None
    except OSError as err:
        return f"no user attributes here: {err}"
    finally:
        probe.unlink()


def attributes(path):
    """The extended attributes of `path` (access lists read back as text), and its mode."""
    acl = subprocess.run(["getfacl", "-cp", str(path)], capture_output=True, text=True,
                         check=True).stdout
    names = [n for n in os.listxattr(path) if not n.startswith("system.posix_acl")]
    return ({n: os.getxattr(path, n) for n in names}, acl, stat.S_IMODE(os.stat(path).st_mode))


def make_attributed_files(folder):
    """A file with a user attribute and an access list narrower for its group than its mask,
    and one without either in a folder whose default access list new files would inherit."""
    attributed, plain = folder / "attributed.json", folder / "plain.json"
    for path in (attributed, plain):
        make_file(str(path), os.geteuid(), 0o640)
    os.setxattr(attributed, "user.origin", b"kept")
    subprocess.run(["setfacl", "-m", "u:nobody:rw,g::r", str(attributed)], check=True)
    subprocess.run(["setfacl", "-d", "-m", "u:nobody:rwx", str(folder)], check=True)
    return attributed, plain


def test_extended_attributes_and_access_lists_are_kept(tmp_path):
    reason = xattrs_unsupported(tmp_path)
    if reason:
        pytest.skip(reason)
    files = make_attributed_files(tmp_path)
    before = [attributes(path) for path in files]
    for path in files:
        inode = os.stat(path).st_ino
        coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(path))
        # replaced by a new file, which inherited the folder's default access list
        assert saved_count(path) == [NEW_TEXT_COUNT] and os.stat(path).st_ino != inode
    assert [attributes(path) for path in files] == before
    assert sorted(os.listdir(tmp_path)) == ["attributed.json", "plain.json"]


ATTRIBUTES_REFUSED = """
    import os, libpyzorvik as m
    os.environ["ZORVIK_FAIL_CALLS"] = "fsetxattr"
    entry = m.coverage.details()
    entry.count = 7
    inode = os.stat("attributed.json").st_ino
    m.coverage.save(m.summary(), [entry], "attributed")
    print(os.stat("attributed.json").st_ino == inode)
"""


@pytest.mark.skipif(scenario.ADDRESS_SANITIZED,
                    reason="the sanitizer's own wrappers hide the caller")
def test_a_new_file_that_cannot_carry_the_attributes_gives_way_to_writing_in_place(tmp_path):
    reason = xattrs_unsupported(tmp_path)
    if reason:
        pytest.skip(reason)
    attributed, _ = make_attributed_files(tmp_path)
    before = attributes(attributed)
    proc = scenario.run(ATTRIBUTES_REFUSED, cwd=tmp_path, env=scenario.fail_calls())
    assert proc.stdout == "True\n"
    assert saved_count(attributed) == [NEW_TEXT_COUNT] and attributes(attributed) == before


@needs_root("the append-only attribute")
@pytest.mark.parametrize("existing", [True, False], ids=["existing file", "new file"])
def test_an_append_only_folder_leaves_no_temporary(tmp_path, existing):
    folder = tmp_path / "log"
    folder.mkdir()
    target = folder / "cov.json"
    if existing:
        make_file(str(target), 0, 0o644)
    marked = subprocess.run(["chattr", "+a", str(folder)], capture_output=True, text=True)
    if marked.returncode != 0:
        pytest.skip(f"chattr +a refused here: {marked.stderr.strip()}")
    try:
        try:
            coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(target))
            assert saved_count(target) == [NEW_TEXT_COUNT]
        except RuntimeError:
            assert saved_count(target) == ([1] if existing else None)
        assert os.listdir(folder) == (["cov.json"] if existing or target.exists() else [])
    finally:
        subprocess.run(["chattr", "-a", str(folder)], check=True)


# A folder the caller may write and search but not list: its attributes are read all the same.
# (attribute, existing file)
KEEPING_FOLDERS = [("a", True), ("a", False), ("i", True)]


@pytest.mark.skipif(scenario.cannot_switch_user() is not None,
                    reason=scenario.cannot_switch_user() or "")
@pytest.mark.parametrize("attribute,existing", KEEPING_FOLDERS,
                         ids=["append-only, existing file", "append-only, new file",
                              "immutable, existing file"])
def test_a_folder_that_keeps_its_names_and_cannot_be_listed(shared_dir, attribute, existing):
    folder = os.path.join(shared_dir, "folder")
    os.mkdir(folder)
    target = os.path.join(folder, "cov.json")
    if existing:
        make_file(target, NOBODY.pw_uid, 0o644)
    os.chmod(folder, 0o733)
    marked = subprocess.run(["chattr", f"+{attribute}", folder], capture_output=True, text=True)
    if marked.returncode != 0:
        pytest.skip(f"chattr +{attribute} refused here: {marked.stderr.strip()}")
    try:
        before = os.stat(target).st_ino if existing else None
        proc = scenario.run(SAVE, env={"TARGET": "folder/cov.json"}, cwd=shared_dir,
                            user=NOBODY.pw_uid)
        listed = os.listdir(folder)
    finally:
        subprocess.run(["chattr", f"-{attribute}", folder], check=True)
    assert proc.stdout == "saved\n" and listed == ["cov.json"]
    assert saved_count(target) == [NEW_TEXT_COUNT]
    if existing:
        assert os.stat(target).st_ino == before


# Holds a read lease on a file, as file servers do, and gives it up when a writer opens it.
LEASE_HOLDER = """
    import fcntl, os, signal, sys
    F_SETLEASE = getattr(fcntl, "F_SETLEASE", 1024)
    fd = os.open(sys.argv[1], os.O_RDONLY)

    def release(*_):
        fcntl.fcntl(fd, F_SETLEASE, fcntl.F_UNLCK)
        print("released", flush=True)

    signal.signal(signal.SIGIO, release)
    fcntl.fcntl(fd, F_SETLEASE, fcntl.F_RDLCK)
    print("ready", flush=True)
    sys.stdin.readline()
"""


def test_a_save_waits_for_a_read_lease_to_be_given_up(tmp_path):
    target = tmp_path / "cov.json"
    make_file(str(target), os.geteuid(), 0o644)
    with subprocess.Popen(scenario.command(LEASE_HOLDER) + [str(target)], text=True,
                          stdin=subprocess.PIPE, stdout=subprocess.PIPE) as holder:
        assert holder.stdout.readline() == "ready\n"
        coverage.save(summary(), [record(count=NEW_TEXT_COUNT)], str(target))
        holder.stdin.close()
        assert holder.stdout.read() == "released\n"
    assert saved_count(target) == [NEW_TEXT_COUNT]
