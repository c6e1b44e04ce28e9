#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build and the tests need and
# this machine lacks. Runs apt-get only when a package is missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev libjsoncpp-dev libssl-dev libjansson-dev
  gstreamer1.0-tools gstreamer1.0-plugins-good iproute2
  libsodium-dev libboost-dev libboost-system-dev libwebsocketpp-dev openssl
  libavahi-compat-libdnssd-dev avahi-daemon avahi-utils dbus
  python3 python3-websockets python3-nacl python3-dnslib
  libwxgtk3.2-dev xvfb xauth x11-utils imagemagick dbus-x11 at-spi2-core xdg-utils
  dpkg-dev file systemd desktop-file-utils help2man lintian man-db
  libsystemd-dev dbus-daemon python3-dbusmock
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: missing packages need root: ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
