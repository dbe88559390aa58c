#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test, benchmark and demo
# the middleware. Safe to run more than once.
set -euo pipefail

PKGS=(
  build-essential cmake pkg-config ninja-build
  qtbase5-dev libudev-dev uuid-dev libssl-dev
  libtomcrypt-dev libtommath-dev libdumbnet-dev libp11-kit-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev libglib2.0-dev
  clang libclang-rt-14-dev openssl
  xvfb imagemagick trayer fonts-wqy-microhei
  opensc gnutls-bin libengine-pkcs11-openssl softhsm2
)

missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
