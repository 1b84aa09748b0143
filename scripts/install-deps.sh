#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, only those that are missing.
# Usage: scripts/install-deps.sh [build|test]
set -euo pipefail

build_packages=(
  build-essential cmake ninja-build ccache pkg-config
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libsqlite3-dev libssl-dev
  libargon2-dev libicu-dev libgtest-dev libgmock-dev libbenchmark-dev portaudio19-dev
  qt6-base-dev qt6-websockets-dev qt6-translations-l10n
  fonts-liberation fonts-dejavu-core
)
# Real protocol peers that the tests start on loopback, clang's libFuzzer for the parser fuzzers,
# wrk for the HTTP load benchmark, Chromium with Node.js for the browser test of the registration
# page, and a virtual X display with its input driver and screenshot tool for the desktop program.
test_packages=(
  python3 openssl sqlite3 clang libclang-rt-14-dev
  kamailio kamailio-sqlite-modules kamailio-tls-modules baresip-core sox espeak-ng sip-tester coturn
  python3-aiosmtpd swaks wrk
  chromium nodejs npm
  xvfb xauth xdotool imagemagick
)

wanted=("${build_packages[@]}")
if [ "${1:-build}" = "test" ]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for p in "${wanted[@]}"; do
  # A Node.js from another source than Debian brings its own npm, which Debian's npm package
  # conflicts with.
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
