#!/usr/bin/env bash
# Runs the OBS app with both plug-in modules and the stand-ins: builds the
# release preset, installs the modules into an OBS profile, writes a scene
# with a moving test clip carrying the direct filter beside a "Morvask
# Redacted Video" source, starts the stand-in direct controller and the
# stand-in stream server, then the app.
#   scripts/obs-app.sh [--seconds N] [--user-home] [--out DIR] [--xvfb] [--mode MODE]
#     --seconds N   run N seconds, then stop everything (default: 10 under
#                   Xvfb; on your display until you quit the app)
#     --user-home   install into your own HOME and add the "Morvask" profile and
#                   scene collection to your own OBS configuration (default: a
#                   private HOME, app/.build/obs-app/home)
#     --out DIR     logs and screenshots (default app/.build/obs-app)
#     --xvfb        run under a private Xvfb even when DISPLAY is set
#     --mode MODE   the stand-in controller's mode (default pixelate)
# Under Xvfb it saves screenshots of the app's window: DIR/obs-app.png after
# a few seconds and DIR/obs-app-end.png just before it stops.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
source "$repo_root/scripts/obs-app/lib.sh"

usage() {
	sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//' >&2
	exit 2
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

mkdir -p "$out_dir"
out_dir=$(cd "$out_dir" && pwd)
if $user_home; then
	home=${HOME:?}
	profile_args=(--no-global)
else
	home="$out_dir/home"
	rm -rf "$home"
	profile_args=()
fi
oa_prepare_home "$home" "$out_dir/clip.mp4" "$repo_root/app/.build/cmake/release" "${profile_args[@]}"
echo "OBS profile: $home/.config/obs-studio (profile and scene collection \"Morvask\")"

trap oa_cleanup EXIT
trap 'exit 130' INT TERM
$use_xvfb && oa_start_xvfb
stand_ins="$repo_root/app/.build/stand-ins"
oa_start_controller "$stand_ins" "$home" "$out_dir/controller.log" "$mode"
oa_start_server "$stand_ins" "$home" "$out_dir/stream-server.log" auto
oa_start_obs "$home" "$out_dir/obs.log"
obs_pid=$(oa_pid obs)
echo "OBS app running on display $DISPLAY (pid $obs_pid)"

# alive_for N: waits N seconds or until the app exits; false when it exited.
alive_for() {
	local end=$((SECONDS + $1))
	while [ $SECONDS -lt "$end" ]; do
		kill -0 "$obs_pid" 2>/dev/null || return 1
		sleep 0.2
	done
}

status=0
if $use_xvfb; then
	first=$((seconds < 4 ? seconds : 4))
	if alive_for "$first"; then
		oa_screenshot "$out_dir/screen.png"
		oa_window_png "$out_dir/screen.png" "$out_dir/obs-app.png"
		if alive_for $((seconds - first)); then
			oa_screenshot "$out_dir/screen.png"
			oa_window_png "$out_dir/screen.png" "$out_dir/obs-app-end.png"
		fi
		rm -f "$out_dir/screen.png"
	fi
elif [ -n "$seconds" ]; then
	alive_for "$seconds" || true
else
	echo "quit the app to stop the stand-ins"
	wait "$obs_pid" || true
fi
kill -0 "$obs_pid" 2>/dev/null || { echo "the OBS app exited early: see $out_dir/obs.log" >&2; status=1; }

log=$(oa_log "$home")
oa_cleanup
echo "stand-in controller: $(tail -n 1 "$out_dir/controller.log")"
echo "stand-in stream server: $(tail -n 1 "$out_dir/stream-server.log")"
if [ -n "$log" ]; then
	echo "app log: $log"
	grep -E '^[0-9:.]+: +(morvask(-direct)?\.so$|- (source|filter): .*\((morvask_[a-z_]+)\)$|Morvask: )' "$log" |
		sed 's/^/  /' || true
fi
for shot in obs-app.png obs-app-end.png; do
	[ -f "$out_dir/$shot" ] && echo "screenshot: $out_dir/$shot"
done
exit $status
