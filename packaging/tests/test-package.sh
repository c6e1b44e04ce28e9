#!/usr/bin/env bash
# The Debian package of a build folder.
#
#   test-package.sh build   BUILD OUT   cpack into OUT, then its contents and control
#   test-package.sh install BUILD OUT   installs OUT's package on this machine and
#                                       removes and purges it again
#   test-package.sh release SOURCE OUT  builds SOURCE with the release preset in
#                                       OUT/build, then checks its package in
#                                       OUT/package as build does, and that it
#                                       has Debian's hardening
#
# The package holds the service and the settings application (with the
# resources of the source tree's vek_gui/res). The install test needs root and a machine without another installation of vek (status
# 77, a skip, otherwise); it holds a machine-wide lock, so that two build
# folders never install at once.
set -euo pipefail
mode=$1 build=$2 out=$3
# Whether the package must have Debian's hardening (only a release build's
# can: the sanitised builds go without).
hardened=no

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

source_dir() {
    sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build/CMakeCache.txt"
}

# What the install rules put in the package: mode, then path.
expected_files() {
    printf '%s\n' \
        "-rwxr-xr-x ./usr/sbin/vekd" \
        "-rwxr-xr-x ./usr/lib/vek/vek_zaz" \
        "-rwxr-xr-x ./usr/bin/vekp_probe" \
        "-rw-r--r-- ./usr/share/man/man8/vekd.8.gz" \
        "-rw-r--r-- ./usr/share/man/man8/vek_zaz.8.gz" \
        "-rw-r--r-- ./usr/share/man/man1/vekp_probe.1.gz" \
        "-rw-r--r-- ./usr/share/man/man1/Quillane.1.gz" \
        "-rw-r--r-- ./usr/share/doc/vek/copyright" \
        "-rw-r--r-- ./usr/share/doc/vek/changelog.gz" \
        "-rwxr-xr-x ./usr/lib/vek/Tools/VelmorinLogZipper.command" \
        "-rw-r--r-- ./usr/lib/systemd/system/vekd.service" \
        "-rw-r--r-- ./etc/vek/vek_opts.conf" \
        "-rw-r--r-- ./usr/share/doc/vek/README.md" \
        "-rwxr-xr-x ./usr/bin/Quillane" \
        "-rw-r--r-- ./usr/share/applications/Quillane.desktop" \
        "-rw-r--r-- ./usr/share/icons/hicolor/scalable/apps/Quillane.svg"
    local res docs f
    docs=$(source_dir)/docs
    [[ -d $docs ]] || fail "no $docs"
    while read -r f; do
        echo "-rw-r--r-- ./usr/share/doc/vek/docs/${f#"$docs"/}"
    done < <(find "$docs" -type f)
    res=$(source_dir)/vek_gui/res
    [[ -d $res ]] || fail "no $res"
    while read -r f; do
        echo "-rw-r--r-- ./usr/share/Quillane/res/${f#"$res"/}"
    done < <(find "$res" -type f)
}

package() {
    local debs=("$out"/vek_*.deb)
    [[ -f ${debs[0]} ]] || fail "no package in $out"
    echo "${debs[0]}"
}

build_and_check() {
    rm -rf "$out"
    mkdir -p "$out"
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
        { cat "$out/cpack.log" >&2; fail "cpack"; }
    local deb
    deb=$(package)
    echo "built $deb"

    # Files (not folders) with their modes, all root's.
    local contents
    contents=$(dpkg-deb --contents "$deb")
    local owners
    owners=$(awk '$2 != "root/root"' <<<"$contents")
    [[ -z $owners ]] || fail "entries not owned by root:"$'\n'"$owners"
    local files
    files=$(awk '$1 !~ /^d/ {print $1, $6}' <<<"$contents" | sort)
    local want
    want=$(expected_files | sort)
    [[ $files == "$want" ]] || fail "the package holds:"$'\n'"$files"$'\n'"the install rules put:"$'\n'"$want"

    # The libraries the programs link and what they run.
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    local d
    local needed=(libsodium23 libavahi-compat-libdnssd1 libjsoncpp25 libssl3 libjansson4
                  libwxgtk3.2-1 avahi-daemon xdg-utils)
    for d in "${needed[@]}"; do
        grep -Eq "(^|, )$d( |,|$)" <<<"$depends" || fail "Depends lacks $d: $depends"
    done

    # The maintainer scripts, and the options file kept as the administrator's.
    local control=$out/control
    dpkg-deb -e "$deb" "$control"
    local script
    for script in postinst prerm postrm; do
        [[ -x $control/$script ]] || fail "no executable $script"
        sh -n "$control/$script" || fail "$script does not parse"
    done
    [[ $(cat "$control/conffiles") == /etc/vek/vek_opts.conf ]] ||
        fail "conffiles: $(cat "$control/conffiles")"

    check_manual_pages "$deb"
    check_lintian "$deb"
    [[ $hardened == no ]] || check_stack_protector "$deb"
    rm -rf "$out/_CPack_Packages"
    echo "package checked"
}

# Every program of the package has a manual page in the section of its
# folder, made from its own usage (it names the program and its --help and
# --version) and read by man without a warning.
check_manual_pages() {
    local deb=$1 unpacked=$out/unpacked
    rm -rf "$unpacked"
    dpkg-deb -x "$deb" "$unpacked"
    local program name section page warnings
    for program in usr/bin/vekp_probe usr/bin/Quillane usr/sbin/vekd usr/lib/vek/vek_zaz; do
        name=${program##*/}
        case $program in
        usr/bin/*) section=1 ;;
        *) section=8 ;;
        esac
        page=$unpacked/usr/share/man/man$section/$name.$section.gz
        [[ -f $page ]] || fail "no manual page for $program in section $section"
        zcat "$page" | grep -q "^\.TH \"\?${name^^}\"\? \"$section\"" ||
            fail "$page is not the page of $name in section $section"
        zcat "$page" | grep -q -- '\\-\\-help' || fail "$page lacks --help"
        zcat "$page" | grep -q -- '\\-\\-version' || fail "$page lacks --version"
        warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) ||
            fail "man cannot read $page: $warnings"
        [[ -z $warnings ]] || fail "man warns on $page: $warnings"
    done
    rm -rf "$unpacked"
}

# lintian reports no errors, and no program without a manual page; in a
# hardened package no hardening tag either (they are only shown as info).
check_lintian() {
    local deb=$1 report
    report=$(lintian --allow-root --display-info "$deb" 2>&1) || true
    local errors
    errors=$(grep -E '^E: |no-manual-page' <<<"$report" || true)
    [[ -z $errors ]] || fail "lintian:"$'\n'"$report"
    echo "lintian: no errors"
    if [[ $hardened == yes ]]; then
        errors=$(grep -E ': hardening-' <<<"$report" || true)
        [[ -z $errors ]] || fail "lintian finds the package unhardened:"$'\n'"$errors"
        echo "lintian: no hardening tag"
    fi
}

# What lintian does not look at: every program checks its stack's canary.
check_stack_protector() {
    local deb=$1 unpacked=$out/unpacked program
    rm -rf "$unpacked"
    dpkg-deb -x "$deb" "$unpacked"
    for program in usr/bin/vekp_probe usr/bin/Quillane usr/sbin/vekd usr/lib/vek/vek_zaz; do
        grep -qw __stack_chk_fail <<<"$(nm -D "$unpacked/$program")" ||
            fail "$program is built without the stack protector"
    done
    rm -rf "$unpacked"
}

# The release preset's build of the source tree, made or brought up to date
# in a folder of its own (without the benchmarks, which the package does not
# hold), and its package.
release_build_and_check() {
    local source=$build tree=$out
    mkdir -p "$tree"
    (cd "$source" && cmake --preset release -B "$tree/build" -DVEK_BUILD_BENCH=OFF) \
        >"$tree/configure.log" 2>&1 || { cat "$tree/configure.log" >&2; fail "configure"; }
    cmake --build "$tree/build" -j "${CMAKE_BUILD_PARALLEL_LEVEL:-8}" >"$tree/build.log" 2>&1 ||
        { tail -n 50 "$tree/build.log" >&2; fail "the release build"; }
    build=$tree/build out=$tree/package hardened=yes
    build_and_check
}

# --- Installed on this machine ---------------------------------------------------------------

# What the maintainer scripts and the service may have made, outside the
# package's own paths (each checked by name): every path of the product's
# names under /etc, /var/lib, /var/log and /run/vek, and systemd's places
# where a unit is enabled. Other engineers' programs write to these folders
# meanwhile (an X server's keymaps in /var/lib/xkb), so not all they hold.
snapshot() {
    { find /etc /var/lib /var/log /run/vek -xdev \( -path /var/lib/dpkg -o -path /var/lib/apt \) \
        -prune -o \( -ipath '*vek*' -o -ipath '*velmorin*' -o -ipath '*quillane*' \
        -o -path '/etc/systemd/*' -o -path '/var/lib/systemd/deb-systemd-*' \) \
        -print 2>/dev/null || true; } | sort
}

# dpkg with its arguments, waiting up to 120 s while another holds its lock;
# in the network namespace NS with a first argument --netns=NS.
dpkg_waiting() {
    local i output dpkg=(dpkg)
    if [[ $1 == --netns=* ]]; then
        dpkg=(ip netns exec "${1#--netns=}" dpkg)
        shift
    fi
    for i in $(seq 120); do
        if output=$("${dpkg[@]}" "$@" 2>&1); then
            echo "$output"
            return 0
        fi
        grep -q "lock" <<<"$output" || { echo "$output" >&2; return 1; }
        sleep 1
    done
    echo "$output" >&2
    return 1
}

# The installed service for a moment, in a network namespace of its own
# (its folders are the machine's: no other service may run on them): it
# makes its state and log folders as it runs.
run_installed_service() {
    unshare --net bash -c '
        ip link set lo up
        /usr/sbin/vekd --dir=/etc/vek >/dev/null 2>&1 &
        pid=$!
        for _ in $(seq 1000); do
            grep -q "new maximum processing time" /var/log/vek/vek_manager.log 2>/dev/null && break
            sleep 0.01
        done
        kill -TERM $pid
        wait $pid'
}

# The installed settings application for a moment, on an X server of its
# own and in a network namespace without a service: it finds its pictures
# where the package put them (it logs each one it misses), is up once its
# "Connecting to VEK Manager" dialog shows, and ends with status 0 on
# SIGTERM. systemd's mark is hidden from it, so that no advice on the unit's
# standing comes before that dialog.
run_installed_settings() {
    local out=$tmp/settings
    mkdir -p "$out/home" "$out/run"
    chmod 0700 "$out/run"
    # A sanitized build's leak check passes over the system libraries' caches.
    env -u QUILLANE_RESOURCES_DIR -u DISPLAY HOME="$out/home" XDG_RUNTIME_DIR="$out/run" \
        NO_AT_BRIDGE=1 LSAN_OPTIONS="suppressions=$(source_dir)/test_support/sanitizers/lsan.supp" unshare --net --mount bash -c '
        set -u
        out=$1
        [[ ! -d /run/systemd ]] || mount -t tmpfs tmpfs /run/systemd
        # An X server in another network namespace finds the display numbers
        # of this machine'"'"'s servers free and, choosing one, would unlink its
        # socket file: its sockets go in a folder of its own.
        mkdir -p /tmp/.X11-unix && mount -t tmpfs tmpfs /tmp/.X11-unix
        ip link set lo up
        # -noreset: a probe of the screen that closes as the last client must not
        # reset the server while the window connects.
        Xvfb -displayfd 3 -nolisten tcp -noreset -screen 0 1024x768x24 3>"$out/display" 2>"$out/xvfb.log" &
        xvfb=$!
        trap "kill -TERM $xvfb 2>/dev/null" EXIT
        for _ in $(seq 200); do
            [[ -s $out/display ]] && break
            sleep 0.05
        done
        [[ -s $out/display ]] || { echo "Xvfb did not start: $(cat "$out/xvfb.log")"; exit 1; }
        export DISPLAY=:$(head -n1 "$out/display")
        /usr/bin/Quillane >"$out/quillane.log" 2>&1 &
        pid=$!
        up=no
        for _ in $(seq 200); do
            if xwininfo -root -tree 2>/dev/null | grep -q "\"Connecting to VEK Manager\""; then
                up=yes
                break
            fi
            kill -0 $pid 2>/dev/null || break
            sleep 0.1
        done
        kill -TERM $pid 2>/dev/null
        status=0
        wait $pid || status=$?
        cat "$out/quillane.log"
        [[ $up == yes ]] || { echo "no connecting dialog within 20 s; Xvfb:"; cat "$out/xvfb.log"; exit 1; }
        [[ $status == 0 ]] || { echo "Quillane ended with status $status"; exit 1; }' \
        bash "$out" >"$out/report" 2>&1 || fail "the installed settings application:"$'\n'"$(cat "$out/report")"
    ! grep -q "no picture" "$out/report" ||
        fail "the installed settings application misses pictures:"$'\n'"$(cat "$out/report")"
}

# Whether the process has ended: its program is gone from /proc, as it is
# from a zombie that nobody reaps (the first process of a container may
# not). start-stop-daemon waits for the same.
ended() {
    ! readlink "/proc/$1/exe" >/dev/null 2>&1
}

# The pid that the service's lock file names, once it names one other than
# $1, within 10 s.
named_pid() {
    local pid
    for _ in $(seq 100); do
        pid=$(cat /var/lib/vek/vekd-in-use.lock 2>/dev/null || true)
        if [[ $pid =~ ^[0-9]+$ && $pid != "$1" ]]; then
            echo "$pid"
            return 0
        fi
        sleep 0.1
    done
    return 1
}

# Where systemd does not run, the lock file is the service's pid file: an
# install stops the service it names and starts the new program, and a
# removal stops it before the files go. The service starts by hand in the
# named network namespace $ns, of the test's own, and the install runs
# there too, so that the service it starts binds none of the host's ports.
restarted_and_removed_without_systemd() {
    local deb=$1 old new
    ip netns add "$ns" && ip -n "$ns" link set lo up || fail "no network namespace $ns"
    ip netns exec "$ns" setsid -f /usr/sbin/vekd --dir=/etc/vek >/dev/null 2>&1
    old=$(named_pid "") || fail "the service started by hand wrote no pid into its lock file"
    dpkg_waiting --netns="$ns" -i "$deb" >"$tmp/reinstall.txt" || fail "dpkg -i over a running service"
    ended "$old" || fail "the service started by hand (pid $old) runs on after the install"
    new=$(named_pid "$old") || fail "no restarted service wrote its pid into the lock file"
    [[ $(readlink "/proc/$new/exe") == /usr/sbin/vekd ]] ||
        fail "the restarted service (pid $new) runs $(readlink "/proc/$new/exe")"
    [[ $(ip netns identify "$new") == "$ns" ]] ||
        fail "the restarted service runs outside the install's network namespace"
    local restarted="vek: vekd was stopped and started again in the background; \`vekp_probe\` says whether it is up"
    [[ $(grep -c "^vek: " "$tmp/reinstall.txt") == 1 ]] && grep -qxF "$restarted" "$tmp/reinstall.txt" ||
        fail "the install did not say once that it restarted the service:"$'\n'"$(cat "$tmp/reinstall.txt")"
    dpkg_waiting --remove vek >/dev/null || fail "dpkg --remove of a running service"
    ended "$new" || fail "the service (pid $new) runs on after the removal"
    # No pid is left to find: the next install starts none.
    dpkg_waiting -i "$deb" >"$tmp/reinstall.txt" || fail "dpkg -i after the removal"
    [[ $(grep -c "^vek: " "$tmp/reinstall.txt") == 1 ]] && grep -qxF "$hint" "$tmp/reinstall.txt" ||
        fail "the install after the removal did not say once how to start the service by hand:"$'\n'"$(cat "$tmp/reinstall.txt")"
    # A pid that a killed service left, which the vekd of another root has
    # by now: no service holds the lock, so the install stops nothing.
    local lock=/var/lib/vek/vekd-in-use.lock other_lock=$tmp/other/var/lib/vek/vekd-in-use.lock other=
    ip netns exec "$ns" setsid -f /usr/sbin/vekd --root="$tmp/other" --dir=/etc/vek >/dev/null 2>&1
    for _ in $(seq 100); do
        other=$(cat "$other_lock" 2>/dev/null || true)
        [[ $other =~ ^[0-9]+$ ]] && break
        sleep 0.1
    done
    if [[ $other =~ ^[0-9]+$ ]]; then
        echo "$other" >"$lock"
        dpkg_waiting -i "$deb" >"$tmp/reinstall.txt" || fail "dpkg -i over a pid that no service holds"
        ! ended "$other" || fail "the install stopped the vekd of another root by a pid that no service held"
        [[ $(grep -c "^vek: " "$tmp/reinstall.txt") == 1 ]] && grep -qxF "$hint" "$tmp/reinstall.txt" ||
            fail "the install over a pid that no service held did not say once how to start the service:"$'\n'"$(cat "$tmp/reinstall.txt")"
        kill -TERM "$other"
        for _ in $(seq 100); do
            ended "$other" && break
            sleep 0.1
        done
        : >"$lock"
    else
        fail "the vekd of another root wrote no pid into its lock file"
    fi
}

# The maintainer scripts as they run where systemd runs: in a mount
# namespace whose /run has systemd's mark, with a systemctl and Debian's
# helpers for it that only note what they are asked. An upgrade's prerm
# leaves the service running; the key made at the install is kept.
maintainer_scripts_under_systemd() {
    local bin=$tmp/bin calls=$tmp/systemctl.calls info=/var/lib/dpkg/info key=$1 tool
    mkdir -p "$bin"
    for tool in systemctl deb-systemd-helper deb-systemd-invoke; do
        printf '#!/bin/sh\necho "%s $*" >>%s\n' "$tool" "$calls" >"$bin/$tool"
        chmod 0755 "$bin/$tool"
    done
    local before
    before=$(cat "$key")
    unshare --mount sh -ec "
        mount -t tmpfs tmpfs /run
        mkdir -p /run/systemd/system
        export PATH=$bin:\$PATH
        sh $info/vek.postinst configure
        sh $info/vek.prerm upgrade 4.5.1.1
        sh $info/vek.prerm remove
        sh $info/vek.postrm remove" || fail "the maintainer scripts under systemd"
    local want
    want=$(printf '%s\n' "systemctl daemon-reload" "deb-systemd-helper enable vekd.service" \
        "deb-systemd-invoke restart vekd.service" "deb-systemd-invoke stop vekd.service" \
        "deb-systemd-helper disable vekd.service" "systemctl daemon-reload")
    [[ $(cat "$calls") == "$want" ]] || fail "systemctl was asked:"$'\n'"$(cat "$calls")"
    [[ $(cat "$key") == "$before" ]] || fail "a second configure replaced the sealing key"
}

install_and_remove() {
    if [[ $(id -u) -ne 0 ]]; then
        echo "installing a package needs root"
        exit 77
    fi
    local deb
    deb=$(package)
    exec 9>/run/lock/vek-package-test.lock
    flock -w 600 9 || fail "another package test holds the lock"
    # What an earlier installation left (a purge keeps nothing, a removal
    # keeps the configuration) would be taken for this package's work: the
    # test is skipped, and says what it found, so that it can be cleared.
    local found=""
    if dpkg-query -W -f='${Status}' vek 2>/dev/null | grep -q installed; then
        found="the package vek ($(dpkg-query -W -f='${Status}' vek 2>/dev/null))"
    else
        local p
        for p in /usr/lib/vek /etc/vek /var/lib/vek /var/log/vek /usr/sbin/vekd; do
            if [[ -e $p || -L $p ]]; then
                found+="${found:+, }$p"
            fi
        done
    fi
    if [[ -n $found ]]; then
        echo "skipped: this machine holds another installation of vek: $found" \
            "(remove it, e.g. dpkg --purge vek, to run this test)"
        exit 77
    fi
    tmp=$(mktemp -d)
    ns=vek-package-test-$$
    trap 'dpkg --purge vek >/dev/null 2>&1 || true; ip netns delete "$ns" 2>/dev/null || true; rm -rf "$tmp"' EXIT
    local paths
    paths=$(dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's#^\.##; s#/$##' | grep . | sort)
    local created=()
    local p
    while read -r p; do
        [[ -e $p || -L $p ]] || created+=("$p")
    done <<<"$paths"
    snapshot >"$tmp/before"

    dpkg_waiting -i "$deb" >"$tmp/install.txt" || fail "dpkg -i"
    hint="vek: systemd does not run here, so vekd was neither enabled nor started; start it by hand as root with: setsid -f /usr/sbin/vekd --dir=/etc/vek"
    if [[ ! -d /run/systemd/system ]]; then
        [[ $(grep -c "^vek: " "$tmp/install.txt") == 1 ]] && grep -qxF "$hint" "$tmp/install.txt" ||
            fail "the install did not say once how to start the service by hand:"$'\n'"$(cat "$tmp/install.txt")"
    fi
    for p in "${created[@]}"; do
        [[ -e $p ]] || fail "$p is not installed"
    done
    local key=/etc/vek/com.velmorin.pelix.vek.lock_key
    grep -Eqx '[0-9a-f]{64}' "$key" || fail "the sealing key is not 64 hexadecimal digits"
    [[ $(stat -c %a "$key") == 644 ]] || fail "the sealing key's mode is $(stat -c %a "$key")"
    if [[ ! -d /run/systemd/system ]]; then
        [[ ! -e /etc/systemd/system/multi-user.target.wants/vekd.service ]] ||
            fail "the unit was enabled where systemd does not run"
    fi
    maintainer_scripts_under_systemd "$key"
    local verify
    verify=$(systemd-analyze verify --man=no /usr/lib/systemd/system/vekd.service 2>&1) ||
        fail "systemd-analyze verify: $verify"
    [[ -z $verify ]] || fail "systemd-analyze verify: $verify"
    # Where systemd runs, the postinst restarted the unit, which holds
    # /var/lib/vek; a service started beside it on the same folders (another
    # network namespace shares them) would end at that lock.
    # Its log, which no service writes now, would show the next start as
    # up at once.
    if [[ -d /run/systemd/system ]]; then
        systemctl stop vekd.service || fail "systemctl stop vekd.service"
        rm -f /var/log/vek/vek_manager.log
    fi
    run_installed_service || fail "the installed service did not end with status 0"
    [[ -s /var/log/vek/vek_manager.log ]] || fail "the installed service wrote no log"
    run_installed_settings
    # After the service's own run: one restarted before it would hold the
    # folders it runs on.
    local lock=/var/lib/vek/vekd-in-use.lock
    if [[ ! -d /run/systemd/system ]]; then
        restarted_and_removed_without_systemd "$deb"
        # Another user's pid could be written there: no service is stopped
        # by it, and the removal goes on with a word.
        chmod 0666 "$lock"
    fi

    # Enabled by hand where systemd does not run, as "systemctl enable" does
    # there too: the link goes with the package.
    local wants=/etc/systemd/system/multi-user.target.wants
    if [[ ! -d /run/systemd/system && ! -e $wants/vekd.service ]]; then
        mkdir -p "$wants"
        ln -s /usr/lib/systemd/system/vekd.service "$wants/vekd.service"
    fi
    dpkg_waiting --remove vek >"$tmp/remove.txt" || fail "dpkg --remove"
    if [[ ! -d /run/systemd/system ]]; then
        [[ $(grep -c "^vek: " "$tmp/remove.txt") == 1 ]] &&
            grep -qxF "vek: $lock is not a regular file of root's with mode 0600, so vekd was not stopped: stop one that runs by its pid (pgrep -ax vekd), and remove the file while no vekd runs" "$tmp/remove.txt" ||
            fail "the removal with a lock file of mode 0666 did not say once that it stopped nothing:"$'\n'"$(cat "$tmp/remove.txt")"
    fi
    for p in "${created[@]}"; do
        case $p in
        /etc/vek | /etc/vek/vek_opts.conf) [[ -e $p ]] || fail "removal took the configuration $p" ;;
        *) [[ ! -e $p ]] || fail "$p stayed after removal" ;;
        esac
    done
    snapshot >"$tmp/removed"
    local left
    left=$(comm -13 "$tmp/before" "$tmp/removed" | grep -Ev '^(/etc/vek|/var/lib/vek|/var/log/vek)(/|$)' || true)
    [[ -z $left ]] || fail "left behind after removal:"$'\n'"$left"

    dpkg_waiting --purge vek || fail "dpkg --purge"
    snapshot >"$tmp/purged"
    left=$(comm -13 "$tmp/before" "$tmp/purged")
    [[ -z $left ]] || fail "left behind after purge:"$'\n'"$left"
    # A service that ran on would make its folder again.
    sleep 2
    [[ ! -e /var/lib/vek ]] || fail "/var/lib/vek came back after the purge"
    echo "installed, removed and purged"
}

case $mode in
build) build_and_check ;;
install) install_and_remove ;;
release) release_build_and_check ;;
*) fail "unknown mode $mode" ;;
esac
