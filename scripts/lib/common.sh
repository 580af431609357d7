# Shared by the scripts: the repo's root, installing what a fresh Debian
# machine lacks, and the recorded toolchain that builds the programs.
set -euo pipefail

# Says that the script was interrupted, once what it was running has ended.
interrupted() {
  echo "$(basename "$0"): interrupted" >&2
  exit "$1"
}
trap 'interrupted 130' INT
trap 'interrupted 143' TERM

# The value of a setting from the environment, or its default when it is not
# set: setting NAME DEFAULT. An empty one is refused, since it would be
# ambiguous.
setting() {
  if [[ -v $1 && -z ${!1} ]]; then
    echo "error: $1 is set but empty: unset it for the default, $2" >&2
    exit 1
  fi
  printf '%s\n' "${!1:-$2}"
}

# The cache, as an absolute path: a relative one is taken from the folder that
# the command was started in. It is exported so that every script that this
# one starts, from whatever folder, finds the same cache.
CACHE=$(setting BRAMBLE_CACHE /var/cache/bramble-launcher)
if [[ $CACHE == *[[:cntrl:]]* ]]; then
  echo "error: BRAMBLE_CACHE holds a control character, such as a line feed: name a folder without one" >&2
  exit 1
fi
CACHE=$(realpath -ms -- "$CACHE")
export BRAMBLE_CACHE=$CACHE
# The Debian mirror that the toolchain is made from.
DEBIAN_MIRROR=$(setting BRAMBLE_DEBIAN_MIRROR http://deb.debian.org/debian)

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$ROOT"

TOOLCHAIN_PACKAGES=(mmdebstrap mount git)
WINE_PACKAGES=(wine wine64 wine32:i386 python3 python3-pefile)
HOST_PACKAGES=(cmake make g++ libgtest-dev)
FUZZ_PACKAGES=(cmake make clang libclang-rt-dev)
LINT_PACKAGES=(clang-format clang-tidy cppcheck git)

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
  local needs="error: $(basename "$0") needs root for $(basename "$1")"
  if ((EUID == 0)); then
    "$@"
  elif ! command -v sudo >/dev/null; then
    echo "$needs, and sudo is not installed: run it as root, or install sudo and allow yourself" \
      "to use it" >&2
    exit 1
  elif ! sudo -n true 2>/dev/null && ! (: </dev/tty) 2>/dev/null; then
    echo "$needs, and sudo asks for a password with no terminal to ask it on: run it as root," \
      "or allow yourself sudo without a password (NOPASSWD in sudoers)" >&2
    exit 1
  else
    sudo "$@"
  fi
}

# Runs a command, as root, with mounts and processes of its own: what it
# mounts, and every process it starts, end with it. Its mounts reach no other
# namespace; in a root that is not a mount point, such as a plain chroot, that
# holds only when the chroot itself runs with private mounts (unshare's
# default), since / there has no propagation to change.
#
# unshare waits through INT and TERM until the command has ended, and the
# kernel ends every other process in the namespace with it, so that a script
# interrupted while it runs this returns only once they have all ended.
isolated() {
  local propagation=private
  mountpoint -q / || propagation=unchanged
  unshare --mount --pid --fork --propagation "$propagation" "$@"
}

# Makes a root of a Debian suite with mmdebstrap, as root:
# make_debian_root SUITE FOLDER [ARGUMENT...]. The packages that it downloads
# go to debs/SUITE beside FOLDER, where they are kept for the next time; the
# arguments, options or a mirror, go to mmdebstrap.
#
# Neither mmdebstrap nor apt takes every folder name (a colon, for one, stops
# apt from checking signatures), so they see FOLDER's parent, with what is
# mounted in it, at /mnt, in a namespace of their own, where nothing else is
# needed.
make_debian_root() {
  local suite=$1 folder=$2
  shift 2
  isolated bash -c '
    folder=$1 suite=$2
    shift 2
    export BRAMBLE_DEBS=/mnt/debs/$suite
    mount --rbind "$(dirname "$folder")" /mnt
    exec mmdebstrap --variant=apt --skip=essential/unlink \
      --setup-hook="mkdir -p \"\$1/var/cache/apt/archives\" && mount --bind \"\$BRAMBLE_DEBS\" \"\$1/var/cache/apt/archives\"" \
      --customize-hook="umount \"\$1/var/cache/apt/archives\"" \
      "$suite" "/mnt/$(basename "$folder")" "$@"' _ "$folder" "$suite" "$@"
}

# The folder of the cache $1 that keeps the packages of the Debian suite $2
# for the next time, made if need be, as root.
debs_folder() {
  no_links "$1/debs" "$1/debs/$2"
  mkdir -p "$1/debs/$2"
}

# Fails unless none of the named paths is a symbolic link: the cache's own
# folders are written as root, and a link in them would send that elsewhere.
no_links() {
  local path
  for path in "$@"; do
    if [[ -L $path ]]; then
      echo "error: $path is a symbolic link, where a folder of the cache belongs: remove it" >&2
      exit 1
    fi
  done
}

# Installs those of the named Debian packages that are missing.
need_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "Installing ${missing[*]}" >&2
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    as_root dpkg --add-architecture i386
  fi
  if ! as_root apt-get update -qq || ! DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null; then
    echo "error: apt-get could not install ${missing[*]}: it says why above; with no network," \
      "connect this machine and run this again" >&2
    exit 1
  fi
}

# Makes a UTF-8 locale of the C library, such as ru_RU.UTF-8, available to the
# programs that Wine runs in it. A fresh machine has only C and C.UTF-8.
need_locale() {
  local name=$1
  locale -a | grep -qx "${name%.UTF-8}.utf8" && return 0
  need_packages locales
  echo "Generating the locale $name" >&2
  echo "$name UTF-8" | as_root tee -a /etc/locale.gen >/dev/null
  as_root locale-gen >/dev/null
}

# The recorded toolchain, kept in the cache: outside the checkout, so that
# every clone on this machine shares it.
TOOLCHAIN_LOCK=$ROOT/cmake/toolchain.lock
TOOLCHAIN_LOCK_SHA256=$(sha256sum "$TOOLCHAIN_LOCK" | cut -d' ' -f1)
TOOLCHAIN=$CACHE/toolchain-${TOOLCHAIN_LOCK_SHA256:0:16}

# The packages that the lock at $1 records, a name=version line each.
pinned_packages() {
  awk '!/^#/ && NF == 2 && $1 != "suite" { print $1 "=" $2 }' "$1"
}

# Fails, naming each difference, unless the root at $1 is of the suite that the
# lock at $2 names and holds its packages at exactly the versions it records,
# with every file of theirs as dpkg installed it.
check_toolchain() {
  local root=$1 lock=$2 differences
  differences=$(
    { sed -n 's/^VERSION_CODENAME=/suite /p' "$root/etc/os-release" 2>/dev/null
      dpkg-query --admindir="$root/var/lib/dpkg" -W -f='${db:Status-Abbrev} ${Package} ${Version}\n' 2>/dev/null |
        awk '$1 == "ii" { print $2, $3 }'
    } | awk 'NR == FNR { if (!/^#/ && NF == 2) want[$1] = $2; next }
             $1 in want { have[$1] = $2 }
             END { for (name in want) {
                     found = (name in have) ? have[name] : "missing"
                     if (found != want[name])
                       printf "  %s: %s, where the record says %s\n", name, found, want[name] } }' \
             "$lock" - | sort)
  if [[ -n $differences ]]; then
    echo "error: the toolchain in $root is not the one that $lock records:" >&2
  else
    # dpkg's line for a file: nine columns of its checks, or "missing", then
    # its path from the thirteenth.
    if ! differences=$(pinned_packages "$lock" | sed 's/=.*//' | xargs dpkg --root="$root" --verify |
      awk '{ print "  " ($1 == "missing" ? "missing" : "changed") ": " substr($0, 13) }'); then
      echo "error: dpkg could not check the files of the toolchain in $root: it says why above" >&2
      return 1
    fi
    [[ -z $differences ]] && return 0
    echo "error: the toolchain in $root is damaged: files of the packages that $lock records" \
      "differ from what dpkg installed:" >&2
  fi
  echo "$differences" >&2
  echo "Nothing was built. Remove $root, and the next build makes it anew." >&2
  return 1
}

# Makes the recorded toolchain unless this machine has it, then checks it.
need_toolchain() {
  if [[ ! -d $TOOLCHAIN ]]; then
    need_packages "${TOOLCHAIN_PACKAGES[@]}"
    as_root "$ROOT/scripts/lib/make-toolchain" "$TOOLCHAIN_LOCK" "$TOOLCHAIN" "$DEBIAN_MIRROR"
  fi
  check_toolchain "$TOOLCHAIN" "$TOOLCHAIN_LOCK"
}

# Runs a command in the recorded toolchain, in this checkout, as this user.
in_toolchain() {
  as_root "$ROOT/scripts/lib/enter-toolchain" "$TOOLCHAIN" "$(id -u):$(id -g)" "$ROOT" "$@"
}

# This very toolchain: another one, or this one made anew, has another.
toolchain_instance() {
  echo "$TOOLCHAIN $(stat -c '%d %i %.9Z' "$TOOLCHAIN")"
}

# Configures build/windows in the toolchain, afresh unless the last build there
# finished with this very toolchain, so that nothing of another toolchain, or
# of a build cut short, stays in it. FRESH says whether it did.
BUILT_WITH=build/windows/built-with-toolchain
configure_windows() {
  FRESH=
  [[ $(cat "$BUILT_WITH" 2>/dev/null) == "$(toolchain_instance)" ]] || FRESH=yes
  in_toolchain cmake --preset windows ${FRESH:+--fresh} >/dev/null
}

# The changelog's top entry, the release that a build makes, from its first
# line, such as "1.0.2 (2027-01-05T18:00:00Z)"; fails, saying what is wrong
# with which line, unless the whole changelog is well formed.
release_entry() {
  need_packages python3
  python3 packaging/changelog.py
}

# Cross-builds the Windows programs and lays out the release in dist/, with the
# recorded toolchain alone: this machine's own compilers play no part.
build_windows() {
  release_entry >/dev/null
  need_toolchain
  configure_windows
  rm -f "$BUILT_WITH"
  in_toolchain cmake --build --preset windows --parallel "$(nproc)" ${FRESH:+--clean-first}
  toolchain_instance >"$BUILT_WITH"
  rm -rf dist
  mkdir -p dist
  cp build/windows/Bramble_Launcher.exe build/windows/Bramble_Launcher_Beta.exe dist/
  in_toolchain python3 packaging/package.py dist
}

# The checksums of the files in the folder $1, as sha256sum lists them.
checksums() {
  (cd "$1" && sha256sum -- *)
}

# Every record of a release at hand, a place a line: those of this checkout,
# packaging/releases/VERSION.txt, then those of each branch and tag of this
# clone, REF:packaging/releases/VERSION.txt. A version is released once any
# of them holds its record.
records() {
  local refs ref path
  find packaging/releases -maxdepth 1 -name '*.txt' 2>/dev/null | sort
  mapfile -t refs < <(git for-each-ref --format='%(refname:short)' refs/heads refs/remotes refs/tags 2>/dev/null)
  for ref in "${refs[@]}"; do
    git ls-tree --name-only "$ref" packaging/releases/ 2>/dev/null | while read -r path; do
      echo "$ref:$path"
    done
  done
}

# The place of the first record of the release $1, or nothing.
record_place() {
  records | awk -v name="packaging/releases/$1.txt" '
    !found && (substr($0, length($0) - length(name)) == ":" name || $0 == name) { print; found = 1 }'
}

# The text of the record at the place $1, as record_place names it.
record_text() {
  if [[ -f $1 ]]; then cat -- "$1"; else git show "$1"; fi
}

# The packages of the toolchain at $1, a line each: name, version and
# architecture, as a record lists them.
toolchain_packages() {
  dpkg-query --admindir="$1/var/lib/dpkg" -W -f='${db:Status-Abbrev} ${Package} ${Version} ${Architecture}\n' |
    awk '$1 == "ii" { print $2, $3, $4 }' | sort
}

# The files of the folder $2 that are not those that the record $1 of a
# release lists, a line each: other bytes, missing, or not in the record.
# Nothing when all are the recorded ones.
release_differences() {
  checksums "$2" | awk '
    NR == FNR { if (NF == 2 && length($1) == 64 && $1 ~ /^[0-9a-f]+$/) want[$2] = $1; next }
    { have[$2] = $1 }
    END {
      for (name in want)
        if (!(name in have)) print "  " name ": missing"
        else if (have[name] != want[name]) print "  " name ": other bytes"
      for (name in have)
        if (!(name in want)) print "  " name ": not in the record"
    }' "$1" - | sort
}

# The environment in which the tests and the demo run Wine.
wine_environment() {
  export WINEPREFIX="$ROOT/build/windows/wineprefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
}
