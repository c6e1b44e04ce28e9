#!/usr/bin/env bash
# scripts/install-deps.sh while another apt holds the package lock: stand-ins
# for dpkg-query (one package missing), id (root) and apt-get (the lock held
# for its first few calls) come first on PATH, so nothing is installed. The
# apt-get stand-in speaks German, as apt's own translation says it, unless
# its messages are in the C locale: no German locale need be generated.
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
# LOCK_CALLS, fails otherwise with OTHER_FAILURE when it is set. Its messages'
# language is gettext's: LC_ALL, else LC_MESSAGES, else LANG names the locale,
# and LANGUAGE counts only where that is not C.
cat >"$bin/apt-get" <<'SH'
#!/bin/sh
n=$(($(cat "$CALLS" 2>/dev/null || echo 0) + 1))
echo "$n" >"$CALLS"
echo "apt-get $*" >>"$CALLS.log"
locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-C}}}
case $locale in
  C | C.* | POSIX) language=C ;;
  *) language=${LANGUAGE:-$locale} ;;
esac
if [ "$n" -le "$LOCK_CALLS" ]; then
  case $language in
    de*) echo "E: Sperre /var/lib/apt/lists/lock konnte nicht erlangt werden. Sie wird von Prozess 4242 (apt-get) gehalten." >&2 ;;
    *) echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2 ;;
  esac
  exit 100
fi
if [ -n "${OTHER_FAILURE:-}" ]; then
  echo "E: $OTHER_FAILURE" >&2
  exit 100
fi
SH
chmod +x "$bin"/*

check() {  # what, lock calls, wait, other failure, status, waiting lines, apt-get calls, text
  local out status calls settings
  rm -f "$bin/calls" "$bin/calls.log"
  # The session's locale is the settings in $locale; no other one leaks in.
  read -ra settings <<<"$locale"
  out="$(env -u LC_ALL -u LC_MESSAGES -u LANG -u LANGUAGE "${settings[@]}" PATH="$bin:$PATH" \
    CALLS="$bin/calls" LOCK_CALLS=$2 VEK_APT_LOCK_WAIT=$3 OTHER_FAILURE="$4" \
    "$here/install-deps.sh" 2>&1)"
  status=$?
  calls=$(cat "$bin/calls" 2>/dev/null || echo 0)
  local waiting
  waiting=$(grep -c "holds the package lock; waiting for it" <<<"$out")
  if [[ $status != "$5" || $waiting != "$6" || $calls != "$7" || $out != *"$8"* ]]; then
    echo "FAIL $1 ($locale): status $status (expected $5), $waiting waiting lines ($6), $calls apt-get calls ($7)"
    echo "$out" | sed 's/^/  | /'
    failures=$((failures + 1))
  fi
}

locale="LANG=C"
check "the lock freed while update waits: update, then install" 2 60 "" 0 1 4 "installing cmake"
check "the lock held past the wait: apt's own reason" 1000 2 "" 100 1 2 "Could not get lock"
check "another failure is not waited out" 0 60 "Unable to locate package cmake" 100 0 1 \
  "Unable to locate package cmake"
# A German session, however it says so: apt's lock is still recognised.
for locale in "LC_ALL=de_DE.UTF-8" "LANG=de_DE.UTF-8 LANGUAGE=de_DE:de" \
  "LANG=en_US.UTF-8 LC_MESSAGES=de_DE.UTF-8"; do
  check "the lock freed while update waits" 1 60 "" 0 1 3 "installing cmake"
  check "another failure is not waited out" 0 60 "Unable to locate package cmake" 100 0 1 \
    "Unable to locate package cmake"
done
locale="LANG=de_DE.UTF-8 LANGUAGE=de_DE:de"
check "the lock held past the wait: apt's own reason" 1000 2 "" 100 1 2 "Could not get lock"
exit "$failures"
