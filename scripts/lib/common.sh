# Shared by the scripts: the repo's root, and installing what a fresh Debian
# machine lacks.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$ROOT"

CROSS_PACKAGES=(cmake make g++-mingw-w64-i686-win32 binutils-mingw-w64-i686 python3)
WINE_PACKAGES=(wine wine64 wine32:i386 python3 python3-pefile)
HOST_PACKAGES=(cmake make g++ libgtest-dev)
FUZZ_PACKAGES=(cmake make clang libclang-rt-dev)
LINT_PACKAGES=(clang-format clang-tidy cppcheck git)

# Runs a command as root: directly when we are root, else through sudo.
as_root() {
  if ((EUID == 0)); then "$@"; else sudo "$@"; fi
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
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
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

# Cross-builds the Windows programs and lays out the release in dist/.
build_windows() {
  need_packages "${CROSS_PACKAGES[@]}"
  cmake --preset windows >/dev/null
  cmake --build --preset windows --parallel "$(nproc)"
  rm -rf dist
  mkdir -p dist
  cp build/windows/Bramble_Launcher.exe build/windows/Bramble_Launcher_Beta.exe dist/
  python3 packaging/package.py dist
}

# The environment in which the tests and the demo run Wine.
wine_environment() {
  export WINEPREFIX="$ROOT/build/windows/wineprefix"
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml="
}
