#!/usr/bin/env bash
# The OBS app with both modules and the stand-ins, under its own Xvfb:
#   1. the app's log lists both modules as loaded and both types in its scene;
#   2. the preview shows the controller's processing in the filter's area (the
#      clip inverted: the controller runs in mode invert) and the stream
#      server's pattern in the redacted video's area, and the processed
#      picture moves;
#   3. after the controller stops, the filter's area turns black within
#      BLACK_WITHIN seconds and stays black, while the redacted video goes on;
#   4. the app ends on SIGTERM.
# Exits 77 (skipped) when there is no obs binary.
#   check-obs-app.sh --build-dir DIR --stand-ins DIR --out DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$here/../../.." && pwd)

build_dir= stand_ins= out_dir=
while [ $# -gt 0 ]; do
	case $1 in
	--build-dir) build_dir=$2 ;;
	--stand-ins) stand_ins=$2 ;;
	--out) out_dir=$2 ;;
	*)
		echo "usage: $0 --build-dir DIR --stand-ins DIR --out DIR" >&2
		exit 2
		;;
	esac
	shift 2
done
[ -n "$build_dir" ] && [ -n "$stand_ins" ] && [ -n "$out_dir" ] || exit 2

command -v obs >/dev/null || {
	echo "SKIP: no obs binary (Debian's obs-studio)"
	exit 77
}

READY_WITHIN=90   # s for the app to start and show both pictures (a busy 2-core machine)
PROCESSED_WITHIN=10 # s from the redacted video's first picture to a processed filter area
BLACK_WITHIN=1.5  # s from the controller's exit to a black filter area
WATCH_AFTER=3     # s of screenshots after the controller's exit

source "$repo_root/scripts/obs-app/lib.sh"
screens() { /usr/bin/python3 "$here/screens.py" "$@"; }
failures=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

rm -rf "$out_dir"
mkdir -p "$out_dir/shots"
home="$out_dir/home"
trap oa_cleanup EXIT
trap 'exit 1' INT TERM

oa_prepare_home "$home" "$out_dir/clip.mp4" "$build_dir"
oa_start_xvfb
oa_start_controller "$stand_ins" "$home" "$out_dir/controller.log" invert
oa_start_server "$stand_ins" "$home" "$out_dir/stream-server.log" pattern
start=$(date +%s.%N)
oa_start_obs "$home" "$out_dir/obs.log"
obs_pid=$(oa_pid obs)

# 2. Screenshots until both areas show what they should.
verdict=
n=0
while :; do
	kill -0 "$obs_pid" 2>/dev/null || { fail "the app exited: $(tail -n 3 "$out_dir/obs.log")"; exit 1; }
	n=$((n + 1))
	shot="$out_dir/shots/ready-$n.bmp"
	oa_screenshot "$shot"
	verdict=$(screens classify "$shot")
	case $verdict in "processed pattern "*) break ;; esac
	# Once the app shows the stream server's picture, the filter has had its time too.
	case $verdict in *" pattern "*) shown=${shown:-$(date +%s.%N)} ;; esac
	if [ -n "${shown:-}" ] &&
		awk -v s="$shown" -v now="$(date +%s.%N)" -v limit=$PROCESSED_WITHIN 'BEGIN { exit !(now - s > limit) }'; then
		fail "the redacted video shows, but ${PROCESSED_WITHIN} s later the filter area still shows: $verdict ($shot)"
		exit 1
	fi
	if awk -v s="$start" -v now="$(date +%s.%N)" -v limit=$READY_WITHIN 'BEGIN { exit !(now - s > limit) }'; then
		fail "within ${READY_WITHIN} s the preview never showed processed + pattern; last: $verdict ($shot)"
		exit 1
	fi
	sleep 0.5
done
convert "$shot" "$out_dir/processed.png"
pass "preview after $(awk -v s="$start" -v now="$(date +%s.%N)" 'BEGIN { printf "%.1f", now - s }') s: $verdict"

# 1. The log, now that the scene is loaded.
log=$(oa_log "$home")
if [ -z "$log" ]; then
	fail "the app wrote no log under $home/.config/obs-studio/logs"
elif problems=$(screens log "$log"); then
	pass "log $log: both modules loaded, the filter and the source in the scene"
else
	fail "log $log: $problems"
fi

# The processed picture is live: it moves with the clip.
sleep 1
oa_screenshot "$out_dir/shots/later.bmp"
later=$(screens classify "$out_dir/shots/later.bmp")
case $later in
"processed pattern "*)
	if screens differ "$shot" "$out_dir/shots/later.bmp"; then
		pass "the processed picture moves"
	else
		fail "the processed picture did not change in 1 s"
	fi
	;;
*) fail "1 s later the preview showed: $later" ;;
esac

# 3. Stop the controller; screenshots every 0.1 s or so.
controller_pid=$(oa_pid controller)
oa_stop controller || true
stopped=$(date +%s.%N)
end=$(awk -v s="$stopped" -v w=$WATCH_AFTER 'BEGIN { printf "%.3f", s + w }')
shots=()
while awk -v now="$(date +%s.%N)" -v end="$end" 'BEGIN { exit !(now < end) }'; do
	at=$(awk -v s="$stopped" -v now="$(date +%s.%N)" 'BEGIN { printf "%.3f", now - s }')
	oa_screenshot "$out_dir/shots/after-$at.bmp"
	shots+=("$at")
	sleep 0.1
done
first_black=
timeline=()
for at in "${shots[@]}"; do
	result=$(screens classify "$out_dir/shots/after-$at.bmp")
	read -r filter_area redacted_area _ <<<"$result"
	timeline+=("$at:$filter_area")
	[ "$redacted_area" = pattern ] || fail "redacted video area at +$at s after the controller stopped: $result"
	if [ "$filter_area" = black ]; then
		[ -n "$first_black" ] || first_black=$at
	elif [ -n "$first_black" ]; then
		fail "the filter area showed $filter_area at +$at s, after black at +$first_black s"
	elif [ "$filter_area" != processed ]; then
		fail "the filter area showed $filter_area at +$at s (neither the last processed picture nor black)"
	fi
done
echo "filter area after the controller (pid $controller_pid) stopped: ${timeline[*]}"
if [ -z "$first_black" ]; then
	fail "the filter area did not turn black within ${WATCH_AFTER} s"
elif awk -v b="$first_black" -v limit=$BLACK_WITHIN 'BEGIN { exit !(b > limit) }'; then
	fail "the filter area turned black only at +$first_black s (limit $BLACK_WITHIN s)"
else
	pass "the filter area is black from +$first_black s after the controller stopped"
fi
[ -n "$first_black" ] && convert "$out_dir/shots/after-$first_black.bmp" "$out_dir/black.png"

# 4. The app ends on SIGTERM (oa_stop kills it after 10 s otherwise).
if oa_stop obs; then
	pass "the app ended on SIGTERM"
else
	status=$?
	[ "$status" -eq 143 ] && pass "the app ended on SIGTERM" || fail "the app ended with status $status"
fi
oa_cleanup
trap - EXIT
rm -f "$out_dir"/shots/*.bmp

echo "obs-app check: $failures failure(s)"
[ "$failures" -eq 0 ]
