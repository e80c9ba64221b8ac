#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The OBS app (Debian's obs-studio) with both modules installed from this tree,
# driven through its websocket server as users' tools drive it (drive.py), in a
# network namespace of its own where loopback is the only interface and under
# its own Xvfb:
#   1. the app's log lists both modules as loaded, each of which logs its
#      version once; from OBS 32 on, the app's plug-in list names both as
#      their metadata files do, with the project's version;
#   2. drive.py: studio mode with a camera on air and one in the preview,
#      each with the filter, the program recorded; cameras of webcam sizes
#      with the filter, the redacted video, the settings and their file, the
#      controller stopping, filters and sources added and removed, the
#      filter's dialog (see drive.py);
#   3. the app's own output has no error or warning of its own and no line
#      of the modules during the run but the filter's about its link to the
#      controller, one warning for each filter that drive.py expects to have
#      waited for it;
#   4. the app quits from its menu with status 0, and its log ends with a clean
#      shutdown.
# Exits 77 (skipped) when no private network namespace can be had; fails
# without the app, which scripts/test.sh installs (Debian's obs-studio).
#   check-obs-app.sh --build-dir DIR --stand-ins DIR --out DIR --version VERSION
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$here/../../.." && pwd)
# shellcheck source=scripts/obs-app/lib.sh
source "$repo_root/scripts/obs-app/lib.sh"

build_dir='' stand_ins='' out_dir='' version=''
args=("$@")
while [ $# -gt 0 ]; do
	case $1 in
	--build-dir) build_dir=$2 ;;
	--stand-ins) stand_ins=$2 ;;
	--out) out_dir=$2 ;;
	--version) version=$2 ;;
	*)
		echo "usage: $0 --build-dir DIR --stand-ins DIR --out DIR --version VERSION" >&2
		exit 2
		;;
	esac
	shift 2
done
[ -n "$build_dir" ] && [ -n "$stand_ins" ] && [ -n "$out_dir" ] && [ -n "$version" ] || exit 2

command -v obs >/dev/null || {
	echo "FAIL: no obs binary (Debian's obs-studio)"
	exit 1
}
# The app's websocket server has no setting for the address it listens on.
if ! oa_only_loopback; then
	private_namespaces --net --user "$0" "${args[@]}" || {
		echo "SKIP: no network namespace of its own for the app (needs unshare)"
		exit 77
	}
fi

# The package check puts the modules into the system's plug-in folder for a while, whatever its /tmp: the
# app here would load them twice. It holds this lock meanwhile (and runs only where it may take it).
package_lock=/run/lock/morvask-package-check.lock
if [ -w "$(dirname "$package_lock")" ] && { [ ! -e "$package_lock" ] || [ -w "$package_lock" ]; }; then
	exec 8>"$package_lock"
	flock -s -w 240 8 || {
		echo "FAIL: the package check held its lock for 240 s"
		exit 1
	}
fi

failures=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}
pass() { echo "ok: $*"; }
py() { /usr/bin/python3 "$@"; }
screens() { py "$here/screens.py" "$@"; }

rm -rf "$out_dir"
mkdir -p "$out_dir"
# The app takes HOME as it is: a relative one names the same plug-in folder in two ways, and the app
# loads each module twice.
out_dir=$(cd "$out_dir" && pwd)
home="$out_dir/home"
trap oa_cleanup EXIT
trap 'exit 1' INT TERM

pass "network interfaces here: $(awk -F: 'NR > 2 { gsub(/ /, "", $1); printf "%s ", $1 }' /proc/net/dev)"
oa_install_modules "$home" "$build_dir"
py "$here/layout.py" "$home" "$out_dir/clips"
start_xvfb "$oa_screen"
oa_start_server "$stand_ins" "$home" "$out_dir/stream-server.log" pattern
# Mesa's shader cache writes from threads of its own, more of them while it has much to write (a loaded
# machine): they would count among the app's threads that the check follows. The HOME is new each run anyway.
export MESA_SHADER_CACHE_DISABLE=true
oa_start_obs "$home" "$out_dir/obs.log" "Morvask check" "Morvask check" "Morvask check"
obs_pid=$(oa_pid obs)

# 2. drive.py waits for the app's websocket server itself.
if ! py "$here/drive.py" --home "$home" --clips "$out_dir/clips" --stand-ins "$stand_ins" --out "$out_dir" \
	--pid "$obs_pid"; then
	failures=$((failures + 1))
fi
kill -0 "$obs_pid" 2>/dev/null || fail "the app exited during the run: $(tail -n 3 "$out_dir/obs.log")"
listening=$(ss -ltnH 2>/dev/null | awk '{ print $4 }' | tr '\n' ' ')
pass "listening in this namespace: $listening"

# 1. The log file.
log=$(oa_log "$home")
if [ -z "$log" ]; then
	fail "the app wrote no log under $home/.config/obs-studio/logs"
elif problems=$(screens modules "$log" "$version"); then
	pass "log $log: both modules loaded, each saying so with version $version"
else
	fail "log $log: $problems"
fi
if [ -n "$log" ]; then
	plugins="$home/.config/obs-studio/plugins"
	if problems=$(screens plugins "$log" "$version" "$plugins"/morvask{-direct,}/data/manifest.json); then
		pass "the app's plug-in list, where it has one, names both modules as their metadata does"
	else
		fail "$problems"
	fi
fi

# 4. Quit from the menu.
status=0
oa_quit_obs || status=$?
if [ "$status" -eq 0 ]; then
	pass "the app quit from its menu with status 0"
else
	fail "the app's quit from its menu ended with status $status"
fi
if [ -n "$log" ]; then
	if problems=$(screens shutdown "$log"); then
		pass "the log ends with a clean shutdown: $(grep -o 'Number of memory leaks: [0-9]*' "$log" | tail -n 1)"
	else
		fail "$problems"
	fi
fi

# 3. The app's output, the whole run and its shutdown.
waiting=$(cat "$out_dir/link-waiting" 2>/dev/null || true)
if problems=$(screens output "$out_dir/obs.log" $waiting); then
	pass "the app's output has no error or warning and no line of the modules but the link's" \
		"(${waiting:-?} filters waiting for it)"
else
	fail "the app's output ($out_dir/obs.log):"$'\n'"$problems"
fi

oa_cleanup
trap - EXIT
echo "obs-app check: $failures failure(s)"
[ "$failures" -eq 0 ]
