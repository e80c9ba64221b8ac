#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the OBS app with both plug-in modules and the stand-ins: builds the
# release preset, installs the modules into an OBS profile, writes the demo
# scene (a 1920x1080 test clip as it is, the same clip through the direct
# filter, and a "Morvask Redacted Video" source, each labelled), starts the
# stand-in direct controller and the stand-in stream server, then the app.
#   scripts/obs-app.sh [--seconds N] [--user-home] [--out DIR] [--xvfb] [--mode MODE]
#     --seconds N   run N seconds, then stop everything (default: 10 under
#                   Xvfb; on your display until you quit the app)
#     --user-home   install into your own HOME and add the "Morvask" profile and
#                   scene collection to your own OBS configuration (default: a
#                   private HOME, app/.build/obs-app/home)
#     --out DIR     logs and screenshots (default app/.build/obs-app)
#     --xvfb        run under a private Xvfb even when DISPLAY is set
#     --mode MODE   the stand-in controller's mode (default pixelate)
# With the private HOME the app's websocket server is on (a new password in
# that HOME's global.ini) and the app runs in a network namespace of its own
# with only loopback. Under Xvfb it then saves: DIR/obs-app.png (the app's
# window after a few seconds), DIR/obs-app-scene.png (the scene as the app
# draws it, 1920x1080), DIR/obs-app-filter.png (the filter's properties as
# its Filters dialog shows them) and DIR/obs-app-end.png (the window at the
# end), and quits the app from its menu.
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# shellcheck source=scripts/obs-app/lib.sh
source "$repo_root/scripts/obs-app/lib.sh"
all_args=("$@")

usage() {
	usage_from_header "${BASH_SOURCE[0]}"
}

seconds=
user_home=false
out_dir="$repo_root/app/.build/obs-app"
use_xvfb=false
mode=pixelate
while [ $# -gt 0 ]; do
	case $1 in
	--seconds)
		[ $# -ge 2 ] && [[ $2 =~ ^[0-9]+$ ]] || usage
		seconds=$2
		shift 2
		;;
	--user-home)
		user_home=true
		shift
		;;
	--out)
		[ $# -ge 2 ] || usage
		out_dir=$2
		shift 2
		;;
	--xvfb)
		use_xvfb=true
		shift
		;;
	--mode)
		[ $# -ge 2 ] || usage
		mode=$2
		shift 2
		;;
	*) usage ;;
	esac
done
[ -n "${DISPLAY:-}" ] || use_xvfb=true
$use_xvfb && seconds=${seconds:-10}

install_missing_packages
build_preset release

websocket=false
if ! $user_home; then
	# The app's websocket server listens on every address it has: give it only loopback. Runs this
	# script again inside (the packages and the build are there by now).
	if oa_only_loopback; then
		websocket=true
	else
		private_namespaces --net --user "$0" "${all_args[@]}" ||
			echo "no network namespace of its own for the app: its websocket server stays off" >&2
	fi
fi

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
scene_args=()
if $user_home; then
	home=${HOME:?}
	scene_args=(--no-global)
else
	home="$out_dir/home"
	rm -rf "$home"
	$websocket && scene_args=(--websocket 4455)
fi
oa_install_modules "$home" "$repo_root/app/.build/cmake/release"
/usr/bin/python3 "$repo_root/scripts/obs-app/scene.py" "$home" "$out_dir/clip.mp4" "${scene_args[@]}"
echo "OBS profile: $home/.config/obs-studio (profile and scene collection \"Morvask\")"

trap oa_cleanup EXIT
trap 'exit 130' INT TERM
# Room for a main window that shows the 16:9 preview large.
$use_xvfb && start_xvfb 1920x1200
stand_ins="$repo_root/app/.build/stand-ins"
oa_start_controller "$stand_ins" "$home" "$out_dir/controller.log" "$mode"
oa_start_server "$stand_ins" "$home" "$out_dir/stream-server.log" auto
oa_start_obs "$home" "$out_dir/obs.log" Morvask Morvask "Morvask demo"
obs_pid=$(oa_pid obs)
echo "OBS app running on display $DISPLAY (pid $obs_pid)"
ws() { /usr/bin/python3 "$repo_root/scripts/obs-app/ws_client.py" --home "$home" "$@" >/dev/null; }
ui() { /usr/bin/python3 "$repo_root/scripts/obs-app/ui.py" "$@"; }

# alive_for N: waits N seconds or until the app exits; false when it exited.
alive_for() {
	local end=$((SECONDS + $1))
	while [ $SECONDS -lt "$end" ]; do
		kill -0 "$obs_pid" 2>/dev/null || return 1
		sleep 0.2
	done
}

# window_shot NAME: the app's main window as DIR/NAME.
window_shot() {
	oa_screenshot "$out_dir/screen.png"
	oa_window_png "$out_dir/screen.png" "$out_dir/$1"
	rm -f "$out_dir/screen.png"
}

# scene_shot: the scene as the app draws it, through the websocket server.
scene_shot() {
	/usr/bin/python3 - "$repo_root/scripts/obs-app" "$home" "$out_dir/obs-app-scene.png" <<'PY'
import base64, sys
sys.path.insert(0, sys.argv[1])
import scene, ws_client
client = ws_client.connect(sys.argv[2])
try:
    shot = client.request("GetSourceScreenshot", {"sourceName": scene.SCENE, "imageFormat": "png"})
finally:
    client.close()
with open(sys.argv[3], "wb") as file:
    file.write(base64.b64decode(shot["imageData"].split(",", 1)[1]))
PY
}

status=0
if $use_xvfb; then
	start=$SECONDS
	if $websocket && ! ws --wait 60 GetVersion; then
		echo "the app's websocket server did not answer: see $out_dir/obs.log" >&2
		websocket=false
	fi
	# The window shows at a human's pace, not the modules'.
	window=$(oa_main_window 20)
	if [ -n "$window" ]; then
		xdotool windowmove "$window" 0 0 windowsize "$window" 1600 1000
	else
		echo "the app's main window did not show" >&2
	fi
	first=$((seconds < 6 ? seconds : 6))
	if alive_for $((first - (SECONDS - start))); then
		window_shot obs-app.png
		if $websocket; then
			scene_shot || echo "no picture of the scene" >&2
			ui filters-dialog --home "$home" --input "Webcam through the filter" --size 1000x1190 \
				--out "$out_dir/obs-app-filter.png" || true
		fi
		if alive_for $((seconds - (SECONDS - start))); then
			window_shot obs-app-end.png
		fi
	fi
elif [ -n "$seconds" ]; then
	alive_for "$seconds" || true
else
	echo "quit the app to stop the stand-ins"
	wait "$obs_pid" || true
fi
if ! kill -0 "$obs_pid" 2>/dev/null; then
	echo "the OBS app exited early: see $out_dir/obs.log" >&2
	status=1
elif $use_xvfb; then
	oa_quit_obs || echo "the app did not quit from its menu (status $?)" >&2
fi

log=$(oa_log "$home")
oa_cleanup
echo "stand-in controller: $(tail -n 1 "$out_dir/controller.log")"
echo "stand-in stream server: $(tail -n 1 "$out_dir/stream-server.log")"
if [ -n "$log" ]; then
	echo "app log: $log"
	grep -E '^[0-9:.]+: +(morvask(-direct)?\.so$|- (source|filter): .*\((morvask_[a-z_]+)\)$|Morvask: )' "$log" |
		sed 's/^/  /' || true
fi
for shot in obs-app.png obs-app-scene.png obs-app-filter.png obs-app-end.png; do
	[ -f "$out_dir/$shot" ] && echo "screenshot: $out_dir/$shot"
done
exit $status
