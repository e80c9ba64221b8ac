# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# Shared by scripts/obs-app.sh, the app check (app/tests/obs-app/) and the
# package check (app/tests/package/): a private OBS app profile, a network of
# its own, the stand-ins, the app itself, screenshots, and a cleanup that
# stops every process started here and removes only the socket files that
# the stand-ins started here created. Sourced, not run.
#
# Every process started here is remembered in oa_pids (name=pid) and every
# socket the stand-ins created in oa_sockets (path=inode); call oa_cleanup
# from an EXIT trap.

oa_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/common.sh
source "$oa_dir/../common.sh"
oa_pids=()
oa_sockets=()
# The X screen: large enough for the app's main window.
# shellcheck disable=SC2034 # for the checks that source this file
oa_screen=1280x800

oa_controller_sockets=("$(channel_path INPUT_CHANNEL)" "$(channel_path OUTPUT_CHANNEL)")
oa_server_socket=$(channel_path REDACTED_CHANNEL)

# The app's websocket server listens on every address it has: the scripts run
# themselves again under `private_namespaces --net --user` (scripts/common.sh)
# unless this process already sees only loopback.

# oa_only_loopback: true when this process sees no network interface but loopback.
oa_only_loopback() {
	# /proc/net is this process's own namespace (/sys/class/net would be the one sysfs was mounted in).
	[ "$(awk -F: 'NR > 2 { gsub(/ /, "", $1); print $1 }' /proc/net/dev)" = lo ]
}

# oa_install_modules HOME BUILD_DIR: installs both modules from BUILD_DIR
# into HOME's per-user plug-in folders.
oa_install_modules() {
	mkdir -p "$1"
	"$oa_dir/../install.sh" --home "$1" --build-dir "$2" >/dev/null
}

# oa_pid NAME: the pid of a process started here, or nothing.
oa_pid() {
	local entry
	for entry in "${oa_pids[@]}"; do
		[ "${entry%%=*}" = "$1" ] && echo "${entry#*=}"
	done
	return 0
}

# oa_wait_sockets PID PATH...: waits until PID listens on every PATH (5 s at
# most) and notes each socket file's inode as one created here.
oa_wait_sockets() {
	local pid=$1 path
	shift
	for path in "$@"; do
		for _ in $(seq 100); do
			[ -S "$path" ] && break
			kill -0 "$pid" 2>/dev/null || return 1
			sleep 0.05
		done
		[ -S "$path" ] || return 1
		kill -0 "$pid" 2>/dev/null || return 1
		oa_sockets+=("$path=$(stat -c %i "$path")")
	done
}

# oa_started NAME WHAT LOG PATH...: notes the process started last ($!) as
# NAME and waits until it listens on every PATH; else says that WHAT did not,
# with the end of its LOG.
oa_started() {
	local pid=$! name=$1 what=$2 log=$3
	shift 3
	oa_pids+=("$name=$pid")
	oa_wait_sockets "$pid" "$@" || {
		echo "$what did not start listening (another one running?):" >&2
		tail -n 3 "$log" >&2
		return 1
	}
}

# oa_start_controller STAND_INS HOME LOG MODE: the stand-in direct controller,
# reading HOME's filter settings file.
oa_start_controller() {
	HOME=$2 "$1/morvask-direct-controller" --mode "$4" >"$3" 2>&1 &
	oa_started controller "the stand-in direct controller" "$3" "${oa_controller_sockets[@]}"
}

# oa_start_server STAND_INS HOME LOG SOURCE: the stand-in stream server.
oa_start_server() {
	HOME=$2 "$1/morvask-stream-server" --source "$4" >"$3" 2>&1 &
	oa_started server "the stand-in stream server" "$3" "$oa_server_socket"
}

# oa_start_obs HOME LOG [PROFILE COLLECTION SCENE]: the OBS app on $DISPLAY,
# by default with the demo's profile, collection and scene (scene.py).
# No dialog may block it: FirstRun in global.ini, --multi for the "already
# running" warning, --disable-missing-files-check for the missing-files one.
oa_start_obs() {
	HOME=$1 obs --multi --disable-updater --disable-missing-files-check \
		--profile "${3:-Morvask}" --collection "${4:-Morvask}" --scene "${5:-Morvask demo}" >"$2" 2>&1 &
	oa_pids+=("obs=$!")
}

# oa_main_window [SECONDS]: the id of the app's main window (its title starts
# with "OBS "), waiting up to SECONDS (default none) for it to show; prints
# nothing when it does not. Never fails (a search that finds nothing does).
oa_main_window() {
	local end=$((SECONDS + ${1:-0})) window
	while :; do
		window=$(xdotool search --onlyvisible --name '^OBS ' 2>/dev/null | head -n 1 || true)
		if [ -n "$window" ] || [ "$SECONDS" -ge "$end" ]; then
			echo "$window"
			return 0
		fi
		sleep 0.2
	done
}

# oa_quit_obs: quits the app as a user does, File and Exit from its menu (the
# app saves and shuts down; SIGTERM would end it on the spot), and waits for
# it. Returns its exit status; 124 when it did not quit and was stopped.
oa_quit_obs() {
	local pid window status=0
	pid=$(oa_pid obs)
	[ -n "$pid" ] || return 0
	window=$(oa_main_window 0)
	# The keys go wherever the input focus is; a menu that opens late misses the second one: try again.
	for _ in 1 2 3; do
		[ -n "$window" ] || break
		xdotool windowfocus --sync "$window" key --clearmodifiers Escape alt+f sleep 0.5 key x 2>/dev/null
		for _ in $(seq 200); do
			kill -0 "$pid" 2>/dev/null || break 2
			sleep 0.1
		done
	done
	if kill -0 "$pid" 2>/dev/null; then
		oa_stop obs
		return 124
	fi
	wait "$pid" 2>/dev/null || status=$?
	local kept=() entry
	for entry in "${oa_pids[@]}"; do
		[ "${entry%%=*}" = obs ] || kept+=("$entry")
	done
	oa_pids=("${kept[@]}")
	return $status
}

# oa_stop NAME: SIGTERM, 10 s to exit, then SIGKILL. Returns the exit status.
oa_stop() {
	local pid status=0
	pid=$(oa_pid "$1")
	[ -n "$pid" ] || return 0
	if kill -TERM "$pid" 2>/dev/null; then
		for _ in $(seq 200); do
			kill -0 "$pid" 2>/dev/null || break
			sleep 0.05
		done
		kill -KILL "$pid" 2>/dev/null || true
	fi
	wait "$pid" 2>/dev/null || status=$?
	local kept=() entry
	for entry in "${oa_pids[@]}"; do
		[ "${entry%%=*}" = "$1" ] || kept+=("$entry")
	done
	oa_pids=("${kept[@]}")
	return $status
}

# oa_remove_own_sockets: socket files the stand-ins started here created and
# left behind (a killed stand-in); a file of the same path made by someone
# else since has another inode and stays.
oa_remove_own_sockets() {
	local entry path
	for entry in "${oa_sockets[@]}"; do
		path=${entry%=*}
		if [ -S "$path" ] && [ "$(stat -c %i "$path")" = "${entry##*=}" ]; then
			rm -f "$path"
		fi
	done
	oa_sockets=()
}

oa_cleanup() {
	# Runs from an EXIT trap, also after a failure: every step, whatever the one before did.
	set +e
	oa_stop obs
	oa_stop controller
	oa_stop server
	oa_remove_own_sockets
	stop_xvfb
	return 0
}

# oa_screenshot FILE: the whole X screen (.bmp is quickest, .png for keeping).
oa_screenshot() {
	import -window root "$1"
}

# oa_window_png SHOT OUT: the main window cut out of a screenshot of the
# whole screen (everything but the black root window).
oa_window_png() {
	/usr/bin/python3 -c '
import sys
from PIL import Image
shot = Image.open(sys.argv[1]).convert("RGB")
shot.crop(shot.getbbox() or (0, 0) + shot.size).save(sys.argv[2], optimize=True)
' "$1" "$2"
}

# oa_log HOME: the newest log file of the app in HOME.
oa_log() {
	ls -t "$1/.config/obs-studio/logs/"*.txt 2>/dev/null | head -n 1
}
