#!/usr/bin/env bash
# The log-collection script against a root of the service's folders: the
# archive in $HOME holds the logs of the service and its children and the
# options file, and none of the secrets beside them nor what a link in the
# log folder points at. Cancelled as the settings window cancels it (SIGTERM
# to its process group), it leaves neither a part of an archive nor its
# working folder behind.
set -euo pipefail
script=$1

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root
mkdir -p "$root/var/log/vek" "$root/etc/vek" "$root/var/lib/vek" "$tmp/home" "$tmp/work"
for f in vek_manager.log vek_manager.1.log ptp.log ptp.1.log ulka.log halvex_server.log vek_zaz.log; do
    echo "log line of $f" >"$root/var/log/vek/$f"
done
echo "format 24" >"$root/etc/vek/vek_opts.conf"
echo "SECRET-KEY" >"$root/etc/vek/com.velmorin.pelix.vek.lock_key"
echo "SECRET-ENROLMENT" >"$root/etc/vek/enrolment"
echo "SECRET-STORE" >"$root/var/lib/vek/com.velmorin.pelix.vek.json"
ln -s "$root/etc/vek/com.velmorin.pelix.vek.lock_key" "$root/var/log/vek/key.log"

fail() {
    echo "$*" >&2
    exit 1
}

printed=$(HOME=$tmp/home TMPDIR=$tmp/work VEK_ROOT=$root sh "$script")
archive=$(ls "$tmp/home"/vek-logs-*.tar.gz)
[[ $printed == "$archive" ]] || fail "printed '$printed', archive '$archive'"
listing=$(tar -tzf "$archive" | sed 's#^[^/]*/##' | grep -v '/$' | grep . | sort)
expected=$(printf '%s\n' logs/halvex_server.log logs/ptp.1.log logs/ptp.log logs/ulka.log \
    logs/vek_manager.1.log logs/vek_manager.log logs/vek_zaz.log system.txt vek_opts.conf \
    $(command -v ip >/dev/null && echo interfaces.txt) | sort)
[[ $listing == "$expected" ]] || fail "archive holds:"$'\n'"$listing"$'\n'"expected:"$'\n'"$expected"
mkdir "$tmp/out"
tar -xzf "$archive" -C "$tmp/out"
grep -rq SECRET "$tmp/out" && fail "a secret is in the archive"
grep -q "log line of vek_manager.log" "$tmp/out"/*/logs/vek_manager.log || fail "the log lost its text"
[[ -z $(ls -A "$tmp/work") ]] || fail "the working folder stayed"
rm -f "$archive"

# Cancelled while it packs: a tar that writes a part and then hangs.
mkdir "$tmp/bin"
printf '#!/bin/sh\necho part >"$2"\nexec sleep 60\n' >"$tmp/bin/tar"
chmod 0755 "$tmp/bin/tar"
HOME=$tmp/home TMPDIR=$tmp/work VEK_ROOT=$root PATH="$tmp/bin:$PATH" setsid sh "$script" &
pid=$!
for _ in $(seq 500); do
    compgen -G "$tmp/home/.vek-logs-*.part" >/dev/null && break
    sleep 0.01
done
compgen -G "$tmp/home/.vek-logs-*.part" >/dev/null || fail "the stand-in tar never ran"
kill -TERM -- "-$pid"
status=0
wait "$pid" || status=$?
[[ $status -ne 0 ]] || fail "a cancelled collection ended with status 0"
[[ -z $(ls -A "$tmp/home") ]] || fail "left in the home folder: $(ls -A "$tmp/home")"
[[ -z $(ls -A "$tmp/work") ]] || fail "the working folder stayed"
echo "log collection checked"
