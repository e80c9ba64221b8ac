#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Benchmarks of both modules, printed as tables with the target beside each
# figure, and at the end the table of figures that docs/benchmarks.md shows.
# Every timed figure is a ratio against a bare baseline measured in the same
# process, in rounds that alternate with it; the median over the rounds is
# given with its spread, and every absolute figure with the cores it was
# taken on (the process's affinity: `taskset -c 0,1 scripts/bench.sh` gives
# the 2-core figures). Builds the release preset, starts a private Xvfb
# display, the far ends it needs (private HOME under app/.build/bench/run),
# and stops everything at the end.
#
# --before REV also builds this tree's benchmark programs against the modules
# of commit REV (in app/.build/bench-before/, from `git archive`) and runs the
# figures of the picture path (the redacted stream's send -> drawn, a source
# shown twice, the render path and its lock waits) with both builds one after
# the other, and prints them side by side.
#
# Uses the fixed socket paths in /tmp: do not run it while the test suite, the
# demo or the stand-ins of another run are running, unless with --private-tmp
# (root only), which runs it in a mount namespace of its own with an empty
# /tmp, so that neither side sees the other's sockets.
#
#   scripts/bench.sh [--quick] [--memory-seconds N] [--before REV] [--private-tmp]
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

quick=0
memory_seconds=
private_tmp=0
before_rev=
while [ $# -gt 0 ]; do
	case "$1" in
	--quick) quick=1 ;;
	--private-tmp) private_tmp=1 ;;
	--memory-seconds)
		memory_seconds=${2:?--memory-seconds wants a number}
		shift
		;;
	--before)
		before_rev=${2:?--before wants a commit}
		shift
		;;
	*)
		echo "usage: scripts/bench.sh [--quick] [--memory-seconds N] [--before REV] [--private-tmp]" >&2
		exit 2
		;;
	esac
	shift
done
if [ "$private_tmp" -eq 1 ] && [ -z "${MORVASK_BENCH_IN_NAMESPACE:-}" ]; then
	args=()
	[ "$quick" -eq 1 ] && args+=(--quick)
	[ -n "$memory_seconds" ] && args+=(--memory-seconds "$memory_seconds")
	[ -n "$before_rev" ] && args+=(--before "$before_rev")
	export MORVASK_BENCH_IN_NAMESPACE=1
	private_namespaces --tmp "${BASH_SOURCE[0]}" "${args[@]}" || {
		echo "--private-tmp: no mount namespace of its own here (root only)" >&2
		exit 1
	}
fi

# Rounds: enough that two runs one after the other on the shared machine agree, each median lying within
# the other's quartiles (docs/benchmarks.md). --quick takes fewer and shows it in wider spreads.
if [ "$quick" -eq 1 ]; then
	link_rounds=15 variant_rounds=6 pace_rounds=6 stand_in_rounds=8 source_rounds=10 latency_seconds=3
	send_rounds=5 twice_rounds=4 target_seconds=15 compare_render_seconds=12
	memory_seconds=${memory_seconds:-20}
else
	link_rounds=40 variant_rounds=20 pace_rounds=20 stand_in_rounds=20 source_rounds=30 latency_seconds=5
	send_rounds=12 twice_rounds=12 target_seconds=35 compare_render_seconds=30
	memory_seconds=${memory_seconds:-60}
fi

install_missing_packages
build_preset release >/dev/null

bin="$repo_root/app/.build/bench"
controller="$repo_root/app/.build/stand-ins/morvask-direct-controller"
server="$repo_root/app/.build/stand-ins/morvask-stream-server"
out="$bin/run"
rm -rf "$out"
mkdir -p "$out"
summary="$out/summary.tsv"

# A private HOME whose settings file lifts the stand-in controller's default cap of 15 pictures a second.
export HOME="$out/home"
config_dir=$(filter_config_dir "$HOME")
settings_file=$config_dir/$(names_value SETTINGS_FILE_NAME)
mkdir -p "$config_dir"
chmod 700 "$HOME" "$config_dir"
printf '{"fps": 0}\n' >"$settings_file"
chmod 600 "$settings_file"

# The buffer size that the preloaded library gives every socket the controller and the echo accept; the
# benchmark programs write it before they connect (0: the system's default).
export MORVASK_BENCH_SOCKBUF_FILE="$out/peer-sockbuf"
echo 0 >"$MORVASK_BENCH_SOCKBUF_FILE"

peer_pids=()
bench_pids=()
cleanup() {
	for pid in "${bench_pids[@]}" "${peer_pids[@]}"; do
		kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	done
	stop_xvfb
}
trap cleanup EXIT
start_xvfb

# start_peer NAME PROGRAM ARGS...: a far end for the benchmarks, with the buffer sizes of the preload; its
# process id in peer_pid.
start_peer() {
	local name=$1
	shift
	LD_PRELOAD="$bin/morvask-bench-sockbuf.so" "$@" >>"$out/$name.log" 2>&1 &
	peer_pid=$!
	sleep 0.3
	if ! kill -0 "$peer_pid" 2>/dev/null; then
		wait "$peer_pid" 2>/dev/null || true
		echo "$name did not start (are the tests or another run using its sockets?):" >&2
		tail -n 3 "$out/$name.log" >&2
		exit 1
	fi
	peer_pids+=("$peer_pid")
}

# stop_peer PID: ends one of the far ends in peer_pids.
stop_peer() {
	kill "$1" 2>/dev/null && wait "$1" 2>/dev/null
	local kept=() pid
	for pid in "${peer_pids[@]}"; do
		[ "$pid" = "$1" ] || kept+=("$pid")
	done
	peer_pids=("${kept[@]}")
}

# run_bench PROGRAM ARGS...: one benchmark process; a failure is reported at the end, the others still run.
status=0
run_bench() {
	local program=$1
	shift
	"$bin/$program" "$@" --summary "$summary" || status=1
}

# The load of the machine (1, 5 and 15 minute averages), at each step: the spreads follow it.
load() {
	echo "(load average $(cut -d' ' -f1-3 /proc/loadavg))"
}

echo "# Benchmarks: $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'), memory run ${memory_seconds} s $(load)"
start_peer echo "$bin/morvask-bench-echo"
start_peer far-echo "$bin/morvask-bench-echo" --controller
far_echo_pid=$peer_pid

echo
echo "## Link: the send thread -> bare echo on the controller's sockets -> the receive thread, against the bare round trip $(load)"
echo "(through a second bare echo, the same two sockets and end copies) and the one-hop ceiling"
echo "(Linux doubles the size given to SO_SNDBUF: 4096 asked is 8 KiB granted)"
echo
run_bench morvask-bench-filter link --rounds "$link_rounds" --variant-rounds "$variant_rounds" \
	--pace 30,60 --pace-rounds "$pace_rounds" --pace-turn-ms 500

stop_peer "$far_echo_pid"
start_peer controller "$controller" --mode echo
echo
echo "## Link through the stand-in controller (echo mode, uncapped), against the same bare round trip $(load)"
echo
run_bench morvask-bench-filter link --far-end stand-in --rounds "$stand_in_rounds" --pace none

echo
echo "## Capture-to-display latency (moving pattern, stand-in controller in echo mode) $(load)"
echo
"$bin/morvask-bench-filter" latency --header
order=3.0
for buffers in default 4096; do
	for fps in 30 60; do
		if [ "$buffers" = default ]; then
			run_bench morvask-bench-filter latency --fps "$fps" --seconds "$latency_seconds" --order "$order"
		else
			run_bench morvask-bench-filter latency --fps "$fps" --seconds "$latency_seconds" --order "$order" \
				--sockbuf "$buffers" --peer-sockbuf "$buffers" --label "8 KiB both ends"
		fi
		order=$(awk -v o="$order" 'BEGIN { printf "%.1f", o + 0.1 }')
	done
done

echo
echo "## Redacted source: bare sender -> source -> the host's async video path $(load)"
echo
run_bench morvask-bench-source throughput --rounds "$source_rounds"

echo
echo "## Redacted stream: send -> drawn, the source against the host's in-process async source $(load)"
echo
run_bench morvask-bench-source latency --rounds "$send_rounds"

echo
echo "## A filtered source in a scene twice (stand-in controller) $(load)"
echo
run_bench morvask-bench-filter twice --rounds "$twice_rounds"

# The filter's long run and the source's run side by side; on 2 cores one after the other: two hosts and a
# server at 120 pictures/s on 2 cores starve each other (the filter's host drew 6 frames a second).
if [ "$(nproc)" -le 2 ]; then
	together="one after the other"
else
	together="side by side"
fi
echo
echo "## ${memory_seconds} s run: render path cost, host CPU, lock waits, allocations, resident memory $(load)"
echo "(the filter with the stand-in controller and the source with the stand-in stream server, $together)"
"$server" --fps 120 --source pattern >>"$out/stream-server.log" 2>&1 &
server_pid=$!
peer_pids+=("$server_pid")
sleep 0.3
"$bin/morvask-bench-filter" render --seconds "$memory_seconds" --summary "$summary" >"$out/filter-render.md" &
bench_pids+=($!)
if [ "$together" != "side by side" ]; then
	wait "${bench_pids[0]}" || status=1
	bench_pids=()
fi
"$bin/morvask-bench-source" memory --seconds "$memory_seconds" --offered-fps 120 --summary "$summary" \
	>"$out/source-memory.md" &
bench_pids+=($!)
for pid in "${bench_pids[@]}"; do
	wait "$pid" || status=1
done
bench_pids=()
# The source's benchmarks of the comparison below listen on the server's socket themselves.
stop_peer "$server_pid"
cat "$out/filter-render.md"
echo
echo "### Redacted source over the same run (stand-in stream server at --fps 120)"
echo
cat "$out/source-memory.md"

echo
echo "## Render path at a 1920x1080 target and canvas, ${target_seconds} s $(load)"
run_bench morvask-bench-filter render --target 1920x1080 --seconds "$target_seconds" --settle-seconds 3

# The figures of the picture path with the benchmark programs of this tree built against REV's modules.
if [ -n "$before_rev" ]; then
	before_commit=$(git -C "$repo_root" rev-parse --verify "$before_rev^{commit}")
	before_short=$(git -C "$repo_root" rev-parse --short "$before_commit")
	after_short=$(git -C "$repo_root" rev-parse --short HEAD)
	git -C "$repo_root" diff --quiet HEAD -- app/native || after_short="$after_short + changes"
	before_src="$repo_root/app/.build/bench-before/src"
	if [ "$(cat "$before_src/.commit" 2>/dev/null)" != "$before_commit" ]; then
		rm -rf "$before_src"
		mkdir -p "$before_src"
		git -C "$repo_root" archive "$before_commit" | tar -x -C "$before_src"
		echo "$before_commit" >"$before_src/.commit"
	fi
	rm -rf "$before_src/app/bench"
	cp -a "$repo_root/app/bench" "$before_src/app/bench"
	echo
	echo "## Before ($before_short) and after ($after_short): the picture path $(load)"
	echo "(building this tree's benchmarks against $before_short's modules)"
	(cd "$before_src" && { [ -f app/.build/cmake/release/CMakeCache.txt ] || cmake --preset release >/dev/null; } &&
		cmake --build --preset release --target morvask-bench-filter morvask-bench-source >/dev/null) ||
		{ echo "the benchmarks did not build against $before_short" >&2; exit 1; }
	compared="$out/before-after.tsv"
	for step in send twice render; do
		for side in before after; do
			dir=$bin label="after ($after_short)"
			[ "$side" = before ] && dir="$before_src/app/.build/bench" label="before ($before_short)"
			echo
			echo "### $label: $step $(load)"
			echo
			case $step in
			send) command=("$dir/morvask-bench-source" latency --rounds "$send_rounds") ;;
			twice) command=("$dir/morvask-bench-filter" twice --rounds "$twice_rounds") ;;
			render) command=("$dir/morvask-bench-filter" render --seconds "$compare_render_seconds" --settle-seconds 3) ;;
			esac
			MORVASK_BENCH_SUMMARY_LABEL="$label" "${command[@]}" --summary "$compared" || status=1
		done
	done
	echo
	echo "## Before and after, side by side (the rows of figures 2, 4, 8 and 9) $(load)"
	echo
	echo "| # | figure | value | spread | target | |"
	echo "|---|---|---|---|---|---|"
	sort -s -n -k1,1 "$compared" | cut -f2- | awk -F'|' '{ n = $2; gsub(/ /, "", n) } n ~ /^(2|4|8|9)$/'
fi

echo
echo "## Figures of this run (the table of docs/benchmarks.md), $(nproc) cores $(load)"
echo
echo "| # | figure | value | spread | target | |"
echo "|---|---|---|---|---|---|"
sort -s -n -k1,1 "$summary" | cut -f2-
exit "$status"
