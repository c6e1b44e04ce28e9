#!/usr/bin/env bash
# systemd-analyze verify on the service's unit: unknown keys, values it
# cannot parse and a program that is not there. It needs no running systemd,
# but it does look for the program, so the copy it reads names this build's
# vekd in place of the installed one; nothing else of the unit changes.
# systemd-analyze reports most faults as warnings with status 0: any output
# fails the test.
set -euo pipefail
unit=$1 installed=$2 built=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
grep -q "^ExecStart=$installed " "$unit" || {
    echo "the unit does not start $installed" >&2
    exit 1
}
sed "s#^ExecStart=$installed #ExecStart=$built #" "$unit" >"$tmp/vekd.service"

status=0
out=$(systemd-analyze verify --man=no "$tmp/vekd.service" 2>&1) || status=$?
if [[ $status -ne 0 || -n $out ]]; then
    echo "systemd-analyze verify (status $status):" >&2
    echo "$out" >&2
    exit 1
fi
echo "vekd.service verified"
