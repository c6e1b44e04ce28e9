#!/usr/bin/env bash
# The interface the main job switches the card on: of those the service
# offers (vekp_probe's printout, on standard input), the first that is wired
# (a device stands behind it) and up. Prints its name; when none fits, says
# on standard error what each offered interface is instead and exits 1.
#
#   vekp_probe | scripts/choose-interface.sh [NET_CLASS_FOLDER]
#
# The folder is /sys/class/net unless given (the tests give a tree of their own).
set -uo pipefail
net="${1:-/sys/class/net}"

offered="$(sed -n 's/^  Interfaces ([0-9]*): //p' | head -n 1)"
if [[ -z "$offered" ]]; then
  echo "the service offers no interface" >&2
  exit 1
fi
IFS=',' read -r -a names <<<"$offered"
reasons=()
for name in "${names[@]}"; do
  if [[ ! -e "$net/$name/device" ]]; then
    reasons+=("$name is virtual")
  elif [[ "$(cat "$net/$name/operstate" 2>/dev/null)" != "up" ]]; then
    reasons+=("$name is down")
  else
    echo "$name"
    exit 0
  fi
done
(IFS=';'; echo "no wired interface is up: ${reasons[*]}" | sed 's/;/; /g') >&2
exit 1
