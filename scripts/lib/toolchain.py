"""The recorded toolchain's root, as it was made and as it is now.

`toolchain.py record FOLDER ROOT.files` writes, once the root that becomes
ROOT is whole in FOLDER, the digest of each of its files that no Debian
package owns, dpkg's own database among them.

`toolchain.py check ROOT LOCK` fails, naming each difference, unless the root
is of the suite that LOCK names and holds its packages at the versions it
records; every file of every package is as dpkg installed it; every other
file where the build or dpkg reads is as it was made; and every file in the
root is yours, and writable by you alone.
"""

import hashlib
import json
import os
import stat
import subprocess
import sys
from pathlib import Path

# Where the build reads (the sandbox shows it /usr and /etc alone), and where
# dpkg keeps what it installed.
CHECKED = ("usr", "etc", "var/lib/dpkg")
# The folders that Debian moved into /usr, which dpkg's lists still name.
MERGED = ("bin", "sbin", "lib", "lib32", "lib64", "libx32")


def record_path(root):
    return Path(f"{root}.files")


def owned_paths(root):
    """Every path that an installed package owns, as the root holds it."""
    owned = set()
    for listing in (root / "var/lib/dpkg/info").glob("*.list"):
        for line in listing.read_bytes().splitlines():
            path = os.fsdecode(line)
            owned.add(path)
            if path.split("/")[1] in MERGED:
                owned.add("/usr" + path)
    return owned


def digest(path, status):
    """What a file is: a folder, where a link points, or a regular file's sha256."""
    if stat.S_ISDIR(status.st_mode):
        return "folder"
    if stat.S_ISLNK(status.st_mode):
        return "link " + os.readlink(path)
    if not stat.S_ISREG(status.st_mode):
        return f"special {stat.S_IFMT(status.st_mode):o}"
    with open(path, "rb") as file:
        return "file " + hashlib.file_digest(file, "sha256").hexdigest()


def walk(root):
    """(path in the root, its lstat) of everything in the root but the root."""
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            yield "/" + os.path.relpath(path, root), os.lstat(path)


def checked(path):
    return any(path == f"/{top}" or path.startswith(f"/{top}/") for top in CHECKED)


def unowned(root, paths):
    """The digest of each file where the checks read that no package owns."""
    owned = owned_paths(root)
    return {path: digest(root / path[1:], status) for path, status in paths
            if path not in owned and checked(path)}


def record(folder, files):
    """Writes the digest of the unowned files of the root in folder to files:
    beside it first, then renamed, so never through a link of that name."""
    new = Path(f"{files}.new")
    new.write_text(json.dumps(unowned(folder, walk(folder)), indent=0, sort_keys=True) + "\n")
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
    listed = subprocess.run(
        ["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
         "-f=${db:Status-Abbrev} ${Package} ${Version}\n"],
        capture_output=True, text=True).stdout
    for status, name, version in (line.split() for line in listed.splitlines()):
        if status == "ii":
            versions[name] = version
    return versions


def version_differences(root, lock):
    have = installed_versions(root)
    return sorted(f"{name}: {have.get(name, 'missing')}, where the record says {version}"
                  for name, version in lock_versions(lock).items() if have.get(name) != version)


def open_to_others(paths):
    """The paths that another user can write, or owns."""
    for path, status in paths:
        if status.st_uid != os.geteuid():
            yield f"of another user: {path}"
        elif status.st_mode & 0o022 and not stat.S_ISLNK(status.st_mode):
            yield f"writable by other users: {path}"


def file_differences(root):
    """Each file of the root that is not as dpkg installed it, as it was made,
    or that another user can change; None if dpkg could not check."""
    verify = subprocess.Popen(["dpkg", f"--root={root}", "--verify"], stdout=subprocess.PIPE,
                              text=True)
    paths = list(walk(root))
    differences = list(open_to_others(paths))
    was, now = json.loads(record_path(root).read_text()), unowned(root, paths)
    for path in sorted(was.keys() | now.keys()):
        if path not in now:
            differences.append(f"missing: {path}")
        elif path not in was:
            differences.append(f"not of any package: {path}")
        elif was[path] != now[path]:
            differences.append(f"changed: {path}")
    # dpkg's line for a file: nine columns of its checks, or "missing", then
    # its path from the thirteenth.
    for line in verify.stdout:
        differences.append(("missing" if line.startswith("missing") else "changed") + ": " + line[12:-1])
    return differences if verify.wait() == 0 else None


def check(root, lock):
    differences = version_differences(root, lock)
    if differences:
        print(f"error: the toolchain in {root} is not the one that {lock} records:", file=sys.stderr)
    elif not record_path(root).exists():
        print(f"error: the toolchain in {root} has no digest of its files beside it,"
              f" {record_path(root).name}: an earlier version of the scripts made it, which wrote none",
              file=sys.stderr)
        return 1
    else:
        differences = file_differences(root)
        if differences is None:
            print(f"error: dpkg could not check the files of the toolchain in {root}: it says why above",
                  file=sys.stderr)
            return 2
        if not differences:
            return 0
        print(f"error: the toolchain in {root} is damaged: these of its files are not as it was made,"
              " or other users can change them:", file=sys.stderr)
    print("".join(f"  {line}\n" for line in differences), end="", file=sys.stderr)
    return 1


if __name__ == "__main__":
    command, root = sys.argv[1], Path(sys.argv[2])
    sys.exit(record(root, sys.argv[3]) if command == "record" else check(root, sys.argv[3]))
