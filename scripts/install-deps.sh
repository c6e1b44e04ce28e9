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

# A fresh machine's own daily apt jobs can hold the package lock in its first
# minutes. apt-get update does not wait for its lock as install can
# (DPkg::Lock::Timeout), so both are tried again until the lock is free, for
# at most lock_wait seconds, saying once that they wait. apt runs in the C
# locale, as its lock is recognised by its English message.
lock_wait=${VEK_APT_LOCK_WAIT:-300}
said_waiting=0
apt_waiting_for_lock() {
  local err deadline=$((SECONDS + lock_wait)) status
  err=$(mktemp)
  while :; do
    if LC_ALL=C "$@" 2>"$err"; then
      status=0
    else
      status=$?
    fi
    if ((status == 0)) || ! grep -q "Could not get lock" "$err" || ((SECONDS >= deadline)); then
      cat "$err" >&2
      rm -f "$err"
      return "$status"
    fi
    if ((said_waiting == 0)); then
      echo "install-deps: another apt or dpkg holds the package lock; waiting for it (at most ${lock_wait} s)"
      said_waiting=1
    fi
    sleep 3
  done
}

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
  apt_waiting_for_lock apt-get update -q
  apt_waiting_for_lock apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
