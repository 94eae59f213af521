#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking vorrel needs.
# Idempotent: does nothing when all of them are present; runs apt-get update only when
# something has to be installed.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libssl-dev openssl
  libprotobuf-dev protobuf-compiler
  libtomlplusplus-dev nlohmann-json3-dev libyaml-cpp-dev
  dbus-daemon dbus-bin systemd util-linux procps
  clang-14 clang libclang-rt-14-dev
  dpkg-dev file lintian man-db groff-base
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  sudo=sudo
else
  sudo=
fi
echo "installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
