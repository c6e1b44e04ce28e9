#!/bin/sh
# Collects, for support, the logs of the sound card's service and of the
# programs it starts into one archive in the user's home folder, and prints
# the archive's path. The settings window's "Collect logs" item runs it (as
# the user, leader of its own process group; cancelling sends the group
# SIGTERM); it may be run by hand too.
#
# It takes the service's log folder (the service's log, the engine's and the
# companion programs', with their previous ones), the options file, the
# service's status and journal where systemd runs, what the installation
# folder holds, and a few facts of the machine (kernel, release, network
# interfaces). Never the secrets beside them: the lock's sealing key, the
# enrolment file, the stored configuration with the device lock and the
# domain credentials.
#
# VEK_ROOT names another root the service's folders lie under (as vekd's
# --root does), for tests; the archive goes to $HOME.
set -u

root=${VEK_ROOT:-}
out=${HOME:-/tmp}
name="vek-logs-$(uname -n)-$(date +%Y%m%d-%H%M%S)"

work=$(mktemp -d "${TMPDIR:-/tmp}/vek-logs.XXXXXX") || exit 1
partial="$out/.$name.tar.gz.part"
trap 'rm -rf "$work" "$partial"' EXIT
trap 'exit 143' TERM INT HUP
dir="$work/$name"
mkdir "$dir" "$dir/logs" || exit 1

# Regular files only: a link in the log folder is nobody's log.
for f in "$root/var/log/vek"/*; do
    if [ -f "$f" ] && [ ! -L "$f" ]; then
        cp -p -- "$f" "$dir/logs/" 2>>"$dir/errors.txt"
    fi
done
if [ -f "$root/etc/vek/vek_opts.conf" ] && [ ! -L "$root/etc/vek/vek_opts.conf" ]; then
    cp -p -- "$root/etc/vek/vek_opts.conf" "$dir/" 2>>"$dir/errors.txt"
fi

{
    uname -a
    echo
    cat /etc/os-release 2>/dev/null
    echo
    dpkg-query -W -f='${Package} ${Version} ${Status}\n' vek 2>/dev/null
    echo
    echo "Installation folder $root/usr/lib/vek:"
    ls -l "$root/usr/lib/vek" 2>&1
} >"$dir/system.txt"
if command -v ip >/dev/null 2>&1; then
    ip -d address show >"$dir/interfaces.txt" 2>&1
fi
if [ -z "$root" ] && [ -d /run/systemd/system ]; then
    systemctl status --no-pager vekd.service >"$dir/service-status.txt" 2>&1
    # Without the journal's group the user sees only a hint: kept as it is.
    journalctl --no-pager -b -u vekd.service >"$dir/journal.txt" 2>&1
fi
[ -s "$dir/errors.txt" ] || rm -f "$dir/errors.txt"

tar -czf "$partial" -C "$work" "$name" || exit 1
mv -f "$partial" "$out/$name.tar.gz" || exit 1
echo "$out/$name.tar.gz"
