"""The recorded toolchain's root, as it was made and as it is now, and the
cache that keeps it.

`toolchain.py record FOLDER ROOT.tree` writes, once the root that becomes ROOT
is whole in FOLDER, what each of its paths is: type, mode, owner, link count,
extended attributes, and a file's sha256 or a link's target, the root's own
folder among them.

`toolchain.py check ROOT LOCK [HELD]` fails, naming each difference, unless
the root is of the suite that LOCK names and holds its packages at the
versions it records, every path of it is as it was made, and every path is
yours and writable by you alone. HELD, when given, is where it reads the root:
the path of a folder that the caller holds open, which its build then enters.

`toolchain.py cache CACHE` fails, naming the folder and what to do, unless the
cache and every folder above it are yours or root's, and writable by no one
else.
"""

import hashlib
import json
import os
import stat
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

# Reading the files on a few cores keeps the check to about 3 s.
READERS = 8


def record_path(root):
    return Path(f"{root}.tree")


def unreadable(mode):
    """Whether a path's owner may not read it, by its mode: a folder must be
    listed too. The same for root, who could."""
    need = 0o500 if stat.S_ISDIR(mode) else 0o400
    return not stat.S_ISLNK(mode) and mode & need != need


def walk(root):
    """(path in the root, its lstat) of every path in the root, the root's own
    folder first, which may be reached through a link; a folder that cannot be
    listed is given, not entered."""
    yield "/", os.stat(root)
    stack = [root]
    while stack:
        folder = stack.pop()
        try:
            entries = sorted(os.scandir(folder), key=lambda entry: entry.name)
        except OSError:
            continue
        for entry in entries:
            status = entry.stat(follow_symlinks=False)
            yield "/" + os.path.relpath(entry.path, root), status
            if entry.is_dir(follow_symlinks=False) and not unreadable(status.st_mode):
                stack.append(entry.path)


def contents(path, status):
    """A file's sha256, or a link's target; None for what is read as nothing:
    a folder, a FIFO or a device, which is never opened."""
    if stat.S_ISLNK(status.st_mode):
        return os.readlink(path)
    if not stat.S_ISREG(status.st_mode) or unreadable(status.st_mode):
        return None
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError as error:
        return f"unreadable: {error.strerror}"
    with open(descriptor, "rb") as file:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return "not a file any more"
        return hashlib.file_digest(file, "sha256").hexdigest()


def attributes(path):
    """A path's extended attributes, as one digest."""
    try:
        names = sorted(os.listxattr(path, follow_symlinks=False))
        values = [os.getxattr(path, name, follow_symlinks=False) for name in names]
    except OSError as error:
        return f"unreadable: {error.strerror}"
    return hashlib.sha256(repr(list(zip(names, values))).encode()).hexdigest() if names else ""


def tree(root):
    """What each path of the root is, by its path in the root."""
    paths = list(walk(root))
    full = [os.path.join(root, path[1:]) for path, _ in paths]
    with ThreadPoolExecutor(READERS) as pool:
        read = list(pool.map(contents, full, (status for _, status in paths)))
    return {path: {"type": stat.S_IFMT(status.st_mode), "mode": stat.S_IMODE(status.st_mode),
                   "owner": [status.st_uid, status.st_gid], "links": status.st_nlink,
                   "attributes": attributes(place), "contents": data}
            for (path, status), place, data in zip(paths, full, read)}


def record(folder, files):
    """Writes what each path of the root in folder is to files: beside it
    first, then renamed, so never through a link of that name."""
    new = Path(f"{files}.new")
    new.write_text(json.dumps(tree(folder), sort_keys=True) + "\n")
    os.replace(new, files)


def lock_versions(lock):
    """The suite and the versions that the lock records, by name."""
    fields = (line.split() for line in Path(lock).read_text().splitlines() if not line.startswith("#"))
    return {field[0]: field[1] for field in fields if len(field) == 2}


def installed_versions(root):
    """The suite of the root and the version of each package installed in it."""
    versions = {}
    release = root / "etc/os-release"
    for line in release.read_text().splitlines() if release.is_file() else []:
        if line.startswith("VERSION_CODENAME="):
            versions["suite"] = line.split("=", 1)[1]
    # From the root, which may be reached through a descriptor of this process.
    listed = subprocess.run(
        ["dpkg-query", "--admindir=var/lib/dpkg", "-W", "-f=${db:Status-Abbrev} ${Package} ${Version}\n"],
        capture_output=True, text=True, cwd=root).stdout
    for status, name, version in (line.split() for line in listed.splitlines()):
        if status == "ii":
            versions[name] = version
    return versions


def version_differences(root, lock):
    have = installed_versions(root)
    return sorted(f"{name}: {have.get(name, 'missing')}, where the record says {version}"
                  for name, version in lock_versions(lock).items() if have.get(name) != version)


def kind(entry):
    names = {stat.S_IFDIR: "a folder", stat.S_IFLNK: "a link", stat.S_IFREG: "a file",
             stat.S_IFIFO: "a FIFO", stat.S_IFCHR: "a device", stat.S_IFBLK: "a device"}
    return names.get(entry["type"], "a socket")


def difference(path, was, now):
    """The line that names how a path differs from what was made, or None."""
    if now["mode"] & 0o022 and now["type"] != stat.S_IFLNK:
        return f"writable by other users: {path}"
    if now["owner"][0] != os.geteuid():
        return f"of another user: {path}"
    if unreadable(now["type"] | now["mode"]):
        return f"unreadable: {path}"
    if was is None:
        return f"not of any package: {path}"
    if now["type"] != was["type"]:
        return f"changed: {path} ({kind(now)}, made {kind(was)})"
    if now["contents"] != was["contents"]:
        return f"changed: {path}"
    aspects = [f"mode {now['mode']:04o}, made {was['mode']:04o}"] if now["mode"] != was["mode"] else []
    aspects += ["owner %d:%d, made %d:%d" % (*now["owner"], *was["owner"])] if now["owner"] != was["owner"] else []
    # Fewer links are named where a path of it went; more, from outside. A
    # folder's count is that of the folders in it, each named on its own.
    more = now["links"] - was["links"] if now["type"] != stat.S_IFDIR else 0
    aspects += [f"{more} more hard link{'s' * (more > 1)}, such as from outside the root"] if more > 0 else []
    aspects += ["extended attributes"] if now["attributes"] != was["attributes"] else []
    return f"changed: {path} ({', '.join(aspects)})" if aspects else None


def file_differences(root, held):
    """Each path of the root that is not as it was made, or that another user
    can change; what lies below a path named is not named again."""
    was, now = json.loads(record_path(root).read_text()), tree(held)
    lines = {}
    for path in sorted(was.keys() | now.keys()):
        if any(path.startswith(above + "/") for above, (_, hides) in lines.items() if hides):
            continue
        if path not in now:
            line, below = f"missing: {path}", True
        else:
            line = difference(path, was.get(path), now[path])
            below = line is not None and (line.startswith("unreadable") or " made a folder)" in line)
        if line is not None:
            lines[path] = line, below
    return [line for line, _ in lines.values()]


def check(root, lock, held):
    differences = version_differences(held, lock)
    if differences:
        print(f"error: the toolchain in {root} is not the one that {lock} records:", file=sys.stderr)
    elif not record_path(root).exists():
        print(f"error: the toolchain in {root} has no record of its paths beside it,"
              f" {record_path(root).name}: an earlier version of the scripts made it, which wrote none",
              file=sys.stderr)
        return 1
    else:
        differences = file_differences(root, held)
        if not differences:
            return 0
        print(f"error: the toolchain in {root} is damaged: these of its paths are not as it was made,"
              " or other users can change them:", file=sys.stderr)
    print("".join(f"  {line}\n" for line in differences), end="", file=sys.stderr)
    return 1


def cache(folder):
    """Fails unless the cache and every folder above it that exists are yours
    or root's, and no one else can write them, as ssh asks of what it reads: a
    folder above in which only its owner may rename, such as /tmp, will do."""
    path = Path(folder)
    for place in [path, *path.parents]:
        try:
            status = os.lstat(place)
        except FileNotFoundError:
            continue
        if stat.S_ISLNK(status.st_mode):
            why = "is a symbolic link, which may lead to anyone's folder"
        elif status.st_uid not in (0, os.geteuid()):
            why = "belongs to another user, who could put a toolchain of theirs in the cache"
        elif status.st_mode & 0o022 and not (status.st_uid == 0 and status.st_mode & stat.S_ISVTX
                                              and place != path):
            why = "can be written by other users, who could put a toolchain of theirs in the cache"
        else:
            continue
        print(f"error: {place} {why}, {folder}: name a cache in folders that are yours or root's, and"
              " that no one else can write, with BRAMBLE_CACHE, and build again", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    command, path = sys.argv[1], Path(sys.argv[2])
    if command == "cache":
        sys.exit(cache(path))
    if command == "record":
        sys.exit(record(path, sys.argv[3]))
    sys.exit(check(path, sys.argv[3], Path(sys.argv[4]) if len(sys.argv) > 4 else path))
