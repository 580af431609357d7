#!/usr/bin/env python3
"""Attestations of releases: what scripts/attest and scripts/verify make of
them.

packaging/maintainers names who may attest, in the allowed-signers format of
ssh-keygen. A maintainer attests a release once their own rebuild of it
matched its record, by signing the record, the message of the tag vVERSION,
into packaging/attestations/VERSION/MAINTAINER.sig. A release is attested
once 2 maintainers, as the list of the release's own commit names them (or
the first list, for a release made before there was one), have signed it.

A commit that changes the list counts only once 2 maintainers of the list
before it have signed the new list, each into
packaging/maintainers-signatures/MAINTAINER.sig. The chain starts at the
commit that packaging/maintainers-root names, the one that first added the
list.

Run as a program: attest.py COMMAND ARGUMENT..., one of
  attest VERSION             rebuilds VERSION here and, when it matches, signs its record
  verify VERSION [FOLDER]    passes once VERSION is attested, and FOLDER's files are its own
  verify                     the list at HEAD, and every version that has attestations
"""

import base64
import hashlib
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import release
from release import Failure, git

ROOT = Path(__file__).resolve().parents[1]
THRESHOLD = 2
NAMESPACE = "bramble-release"
LIST_NAMESPACE = "bramble-maintainers"
MAINTAINERS = "packaging/maintainers"
LIST_SIGNATURES = "packaging/maintainers-signatures"
CHAIN_ROOT = "packaging/maintainers-root"
ATTESTATIONS = "packaging/attestations"
DOCS = "docs/attestations.md"
KEY_TYPE = re.compile(r"(ssh-|ecdsa-|sk-)\S+")


class Maintainers:
    """A list of maintainers: its names, and who each key is. A maintainer is
    a name with every key that the list gives it, and every other name of
    those keys, so that each counts once."""

    def __init__(self, text):
        self.text, self.names, self.owner = text, set(), {}
        for line in text.splitlines():
            words = line.split()
            kind = next((i for i, word in enumerate(words) if i and KEY_TYPE.fullmatch(word)), None)
            if line.startswith("#") or kind is None or kind + 1 == len(words):
                continue
            names = words[0].split(",")
            self.names.update(names)
            self.join([f"name {name}" for name in names] + [f"key {fingerprint(words[kind + 1])}"])

    def join(self, nodes):
        roots = {self.find(node) for node in nodes}
        for node in roots:
            self.owner[node] = min(roots)

    def find(self, node):
        while self.owner.setdefault(node, node) != node:
            node = self.owner[node]
        return node

    def count(self, keys):
        """How many maintainers the keys are."""
        return len({self.find(f"key {key}") for key in keys})

    def verified(self, name, namespace, signature, message):
        """The key of name's good signature of message, or None."""
        with tempfile.TemporaryDirectory() as scratch:
            signers, sig = Path(scratch) / "signers", Path(scratch) / "sig"
            signers.write_text(self.text)
            sig.write_bytes(signature)
            done = subprocess.run(["ssh-keygen", "-Y", "verify", "-f", signers, "-I", name, "-n",
                                   namespace, "-s", sig], input=message.encode(),
                                  capture_output=True)
        found = re.search(rb" key (SHA256:\S+)", done.stdout)
        return found.group(1).decode() if done.returncode == 0 and found else None


def fingerprint(blob):
    """A public key's SHA256 fingerprint, as ssh-keygen shows it."""
    digest = hashlib.sha256(base64.b64decode(blob + "==")).digest()
    return "SHA256:" + base64.b64encode(digest).decode().rstrip("=")


def chain_root(root):
    """The commit where the chain of lists starts."""
    path = root / CHAIN_ROOT
    if not path.is_file():
        raise Failure(f"{CHAIN_ROOT} names no commit where the list of maintainers starts, so no"
                      f" attestation can count: {DOCS} says how the first two maintainers add the"
                      " list and name its commit")
    return path.read_text().strip()


def blob(root, revision):
    """The bytes of a file at a commit, or None when it has none."""
    done = subprocess.run(["git", "-c", f"safe.directory={root}", "cat-file", "blob", revision],
                          cwd=root, capture_output=True)
    return done.stdout if done.returncode == 0 else None


def shown(root, revision):
    """The text of a file at a commit, or None when it has none."""
    found = blob(root, revision)
    return None if found is None else found.decode()


def list_signers(root, commit, text, before):
    """How many maintainers of the list before have signed the list text that
    commit holds."""
    keys = set()
    for line in git(root, "ls-tree", commit, f"{LIST_SIGNATURES}/").splitlines():
        name = line.split("\t", 1)[1].rsplit("/", 1)[1].removesuffix(".sig")
        keys.add(before.verified(name, LIST_NAMESPACE, blob(root, line.split()[2]), text))
    return before.count(keys - {None})


def trusted_list(root, commit):
    """The list of maintainers at commit, when every change to it since the
    chain's root was signed by 2 maintainers of the list before it; a
    Failure names the changes that were not. A change that did not count
    leaves the list before it in force, so a commit that puts that back
    mends it."""
    base = chain_root(root)
    if git(root, "merge-base", "--is-ancestor", base, commit, check=False).returncode:
        if git(root, "merge-base", "--is-ancestor", commit, base, check=False).returncode:
            raise Failure(f"the commit {commit} neither descends from nor comes before {base},"
                          f" which {CHAIN_ROOT} names as the root of the list of maintainers")
        # A release made before there was a list is judged by the first
        # list, which no later change can alter.
        commit = base
    text = {base: shown(root, f"{base}:{MAINTAINERS}")}
    if text[base] is None:
        raise Failure(f"the commit {base} that {CHAIN_ROOT} names holds no {MAINTAINERS}")
    trusted, unsigned = dict(text), []
    for line in git(root, "rev-list", "--topo-order", "--reverse", "--parents", commit,
                    f"^{base}").splitlines():
        this, *parents = line.split()
        parents = [parent for parent in parents if parent in trusted]
        if not parents:
            continue  # a history of its own, merged later
        text[this] = shown(root, f"{this}:{MAINTAINERS}") or ""
        before = [trusted[parent] for parent in parents]
        if text[this] in before or any(
                list_signers(root, this, text[this], Maintainers(old)) >= THRESHOLD
                for old in before):
            trusted[this] = text[this]
            continue
        trusted[this] = before[0]
        if text[this] not in (text[parent] for parent in parents):
            unsigned.append(this[:12])
    if text.get(commit, text[base]) != trusted.get(commit, text[base]):
        raise Failure(f"the list of maintainers at {commit[:12]} is not the one that the chain from"
                      f" {base[:12]} allows: {', '.join(unsigned)} changed it without the"
                      f" signatures of {THRESHOLD} maintainers of the list before, in"
                      f" {LIST_SIGNATURES}/; put the list back, or have them sign it ({DOCS})")
    return Maintainers(trusted.get(commit, text[base]))


def tagged_record(root, version):
    """The record that the tag vVERSION carries, which names its commit."""
    ref = f"refs/tags/v{version}"
    clone = release.Clone(root)
    if git(root, "rev-parse", "--quiet", "--verify", ref, check=False).returncode:
        raise Failure(f"this clone has no tag v{version}, whose message is the record that"
                      f" maintainers attest: fetch it (git fetch {clone.remote} tag v{version})")
    record = clone.tag_record(ref, f"v{version}")
    if record.fields.get("version") != version or record.commit != record.target:
        raise Failure(f"the tag v{version} is on the commit {record.target}, and its message is not"
                      f" the record of {version} on that commit")
    return record


def attest(root, version):
    """Rebuilds version here and, when every file matches, signs its record as
    the maintainer that git's user.email names, with the key that
    user.signingkey names; the attestation's path."""
    record = tagged_record(root, version)
    maintainers = trusted_list(root, record.commit)
    name = git(root, "config", "user.email", check=False).stdout.strip()
    key = git(root, "config", "user.signingkey", check=False).stdout.strip()
    if not name or not key:
        raise Failure("git config user.email names the maintainer who attests, and user.signingkey"
                      " the file of their SSH key: set both")
    done = subprocess.run(["ssh-keygen", "-Y", "sign", "-f", Path(key).expanduser(), "-n",
                           NAMESPACE], input=record.text.encode(), capture_output=True)
    if done.returncode:
        raise Failure(f"ssh-keygen could not sign with {key}: {done.stderr.decode().strip()}")
    signature = done.stdout
    if maintainers.verified(name, NAMESPACE, signature, record.text) is None:
        raise Failure(f"the list of maintainers at {record.commit[:12]} does not give {name} the"
                      f" key {key}: only a listed maintainer's key attests ({DOCS})")
    path = root / ATTESTATIONS / version / f"{name}.sig"
    if path.exists():
        if path.read_bytes() == signature:
            return path
        raise Failure(f"{path.relative_to(root)} holds another attestation of {name}: a maintainer"
                      " attests a version once")
    if subprocess.run([root / "scripts" / "rebuild", version], cwd=root).returncode:
        raise Failure(f"the rebuild here is not the release {version} that the tag records, as it"
                      f" says above: attest nothing, publish nothing, and find why ({DOCS})")
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(signature)
    return path


def verify(root, version, folder=None):
    """Passes once 2 maintainers, as the release's commit lists them, have
    signed the record, every signature there is good, and every file of
    folder is the record's. Prints each signer."""
    record = tagged_record(root, version)
    maintainers = trusted_list(root, record.commit)
    keys, bad = set(), []
    for path in sorted((root / ATTESTATIONS / version).glob("*.sig")):
        name = path.name.removesuffix(".sig")
        key = maintainers.verified(name, NAMESPACE, path.read_bytes(), record.text)
        said = ("verified" if key else "bad" if name in maintainers.names
                else "unknown, not in the list of its commit")
        print(f"{version}: {name}: {said}")
        keys.add(key)
        bad += [name] if said == "bad" else []
    count = maintainers.count(keys - {None})
    if bad:
        raise Failure(f"the attestations of {version} by {', '.join(bad)} are bad: each is a"
                      " signature of another text, or by another key, than its name's")
    if count < THRESHOLD:
        raise Failure(f"{version} is attested by {count} maintainer{'s' * (count != 1)}, and a"
                      f" release is published once {THRESHOLD} have rebuilt and attested it")
    # A player may have the zip alone: what the folder lacks is no fault.
    differences = [line for line in release.file_differences(record, folder)
                   if not line.endswith(": missing")] if folder else []
    if differences:
        raise Failure(f"{folder} holds files that are not the release {version}:\n"
                      + "\n".join(differences))
    print(f"{version}: attested by {count} maintainers"
          + (f", and every file of {folder} is its own" if folder else ""))


def verify_all(root):
    """The list of maintainers at HEAD, and every version with attestations."""
    if not any((root / path).exists() for path in (MAINTAINERS, CHAIN_ROOT, ATTESTATIONS)):
        print(f"No maintainers are listed yet, and no release attested: {DOCS} says how to start")
        return
    changed = git(root, "log", "--format=%h", "--diff-filter=MD", "HEAD", "--",
                  CHAIN_ROOT).split()
    if changed:
        raise Failure(f"the commits {', '.join(changed)} changed {CHAIN_ROOT}, which names the root"
                      " of the list of maintainers once and for good: put it back")
    trusted_list(root, git(root, "rev-parse", "HEAD").strip())
    folder = root / ATTESTATIONS
    failures = []
    for version in sorted(path.name for path in folder.iterdir()) if folder.is_dir() else ():
        try:
            verify(root, version)
        except Failure as failure:
            failures.append(str(failure))
    if failures:
        raise Failure("\n".join(failures))


def main(command, *args):
    if command == "attest" and len(args) == 1:
        path = attest(ROOT, args[0]).relative_to(ROOT)
        remote = release.Clone(ROOT).remote or "REMOTE"
        branch = git(ROOT, "branch", "--show-current").strip() or "BRANCH"
        print(f"Attested {args[0]} in {path}. Commit it and push it to the team's remote, as with"
              f" the record:\n  git add {path} && git commit -m \"Attest the release {args[0]}\""
              f" && git push {remote} {branch}")
    elif command == "verify" and not args:
        verify_all(ROOT)
    elif command == "verify" and len(args) <= 2:
        verify(ROOT, *args[:1], *(Path(arg).resolve() for arg in args[1:]))
    else:
        sys.exit(f"usage: scripts/{command} VERSION" + " [FOLDER]" * (command == "verify"))


if __name__ == "__main__":
    try:
        main(*sys.argv[1:])
    except Failure as failure:
        sys.exit(f"error: {sys.argv[1]}: {failure}")
