#!/usr/bin/env bash
# scripts/install-deps.sh while another apt holds the package lock: stand-ins
# for dpkg-query (one package missing), id (root) and apt-get (the lock held
# for its first few calls) come first on PATH, so nothing is installed.
set -uo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
bin="$(mktemp -d)"
trap 'rm -rf "$bin"' EXIT
failures=0

cat >"$bin/dpkg-query" <<'SH'
#!/bin/sh
[ "$3" = cmake ] && exit 1
echo "install ok installed"
SH
printf '#!/bin/sh\necho 0\n' >"$bin/id"
# Refuses with apt's own lock message while the call count is below
# LOCK_CALLS, fails otherwise with OTHER_FAILURE when it is set.
cat >"$bin/apt-get" <<'SH'
#!/bin/sh
n=$(($(cat "$CALLS" 2>/dev/null || echo 0) + 1))
echo "$n" >"$CALLS"
echo "apt-get $*" >>"$CALLS.log"
if [ "$n" -le "$LOCK_CALLS" ]; then
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
if [ -n "${OTHER_FAILURE:-}" ]; then
  echo "E: $OTHER_FAILURE" >&2
  exit 100
fi
SH
chmod +x "$bin"/*

check() {  # what, lock calls, wait, other failure, status, waiting lines, apt-get calls, text
  local out status calls
  rm -f "$bin/calls" "$bin/calls.log"
  out="$(PATH="$bin:$PATH" CALLS="$bin/calls" LOCK_CALLS=$2 VEK_APT_LOCK_WAIT=$3 \
    OTHER_FAILURE="$4" "$here/install-deps.sh" 2>&1)"
  status=$?
  calls=$(cat "$bin/calls" 2>/dev/null || echo 0)
  local waiting
  waiting=$(grep -c "holds the package lock; waiting for it" <<<"$out")
  if [[ $status != "$5" || $waiting != "$6" || $calls != "$7" || $out != *"$8"* ]]; then
    echo "FAIL $1: status $status (expected $5), $waiting waiting lines ($6), $calls apt-get calls ($7)"
    echo "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  fi
}

check "the lock freed while update waits: update, then install" 2 60 "" 0 1 4 "installing cmake"
check "the lock held past the wait: apt's own reason" 1000 2 "" 100 1 2 "Could not get lock"
check "another failure is not waited out" 0 60 "Unable to locate package cmake" 100 0 1 \
  "Unable to locate package cmake"
exit "$failures"
