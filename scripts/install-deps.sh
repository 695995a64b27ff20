#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks for both builds and the tests. Idempotent; needs
# root for apt-get; uses only Debian's package registry.
set -euo pipefail

packages=(
    g++ cmake ninja-build make
    libgtest-dev libgmock-dev
    clang libclang-rt-dev
    clang-format
    binutils
    g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix binutils-mingw-w64-x86-64 binutils-mingw-w64-i686
    mingw-w64-x86-64-dev mingw-w64-i686-dev
    pkg-config libcairo2-dev libpng-dev libfreetype-dev libfontconfig-dev fontconfig
    fonts-liberation2 fonts-dejavu-core fonts-noto-cjk
    # The panel images' generator (pycairo), and the Windows build started under Wine on a virtual
    # screen with a screenshot.
    python3-cairo wine64 wine xvfb imagemagick
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "install-deps: root is needed to install packages" >&2
        exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
