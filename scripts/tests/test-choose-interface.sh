#!/usr/bin/env bash
# scripts/choose-interface.sh over trees laid out like /sys/class/net: the
# first wired interface that is up is chosen, virtual and down ones are
# passed over, and without one the reason for each is given.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
failures=0

# name, wired (1/0), operstate
add() {
  mkdir -p "$tree/$1"
  [[ "$2" == 1 ]] && mkdir -p "$tree/$1/device"
  echo "$3" >"$tree/$1/operstate"
}
add ifb0 0 down
add eth0 1 down
add eth1 1 up
add v0 0 up

check() {  # what, offered list, expected output, expected status
  local out status
  out="$(printf 'Options:\n  Channel Counts (2): 2,4\n  Interfaces (9): %s\n' "$2" |
    "$here/choose-interface.sh" "$tree" 2>&1)"
  status=$?
  if [[ "$out" != "$3" || "$status" != "$4" ]]; then
    echo "FAIL $1: got '$out' ($status), expected '$3' ($4)"
    failures=$((failures + 1))
  fi
}

check "a virtual and a down interface before a wired one that is up" \
  "ifb0,eth0,eth1,v0" "eth1" 0
check "none up" "ifb0,eth0,v0" "no wired interface is up: ifb0 is virtual; eth0 is down; v0 is virtual" 1
check "one missing from the tree" "gone" "no wired interface is up: gone is virtual" 1
out="$(printf 'Options:\n  Interfaces (0): \n' | "$here/choose-interface.sh" "$tree" 2>&1)"
[[ "$out" == "the service offers no interface" ]] || { echo "FAIL none offered: '$out'"; failures=$((failures + 1)); }
exit "$failures"
