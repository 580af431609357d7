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

# Installs those of the named Debian packages that are missing.
need_packages() {
  local missing=()
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "Installing ${missing[*]}" >&2
  local sudo=()
  ((EUID == 0)) || sudo=(sudo)
  if [[ " ${missing[*]} " == *":i386 "* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386
  fi
  "${sudo[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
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
