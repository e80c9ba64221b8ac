#!/usr/bin/env bash
# Benchmarks of both modules, printed as tables with the target beside each
# figure, and at the end the table of figures that docs/benchmarks.md shows.
# Every timed figure is a ratio against a bare baseline measured in the same
# process, in rounds that alternate with it; the median over the rounds is
# given with its spread. Builds the release preset, starts a private Xvfb
# display, the stand-ins it needs and the bare echo (private HOME under
# app/.build/bench/run), and stops everything at the end.
#
# Uses the fixed socket paths in /tmp: do not run it while the test suite, the
# demo or the stand-ins of another run are running, unless with --private-tmp
# (root only), which runs it in a mount namespace of its own with an empty
# /tmp, so that neither side sees the other's sockets.
#
#   scripts/bench.sh [--quick] [--memory-seconds N] [--private-tmp]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

quick=0
memory_seconds=
private_tmp=0
while [ $# -gt 0 ]; do
	case "$1" in
	--quick) quick=1 ;;
	--private-tmp) private_tmp=1 ;;
	--memory-seconds)
		memory_seconds=${2:?--memory-seconds wants a number}
		shift
		;;
	*)
		echo "usage: scripts/bench.sh [--quick] [--memory-seconds N] [--private-tmp]" >&2
		exit 2
		;;
	esac
	shift
done
if [ "$private_tmp" -eq 1 ] && [ -z "${MORVASK_BENCH_IN_NAMESPACE:-}" ]; then
	args=()
	[ "$quick" -eq 1 ] && args+=(--quick)
	[ -n "$memory_seconds" ] && args+=(--memory-seconds "$memory_seconds")
	exec env MORVASK_BENCH_IN_NAMESPACE=1 unshare --mount --propagation private \
		bash -c 'mount -t tmpfs -o mode=1777 bench-tmp /tmp && exec "$0" "$@"' "${BASH_SOURCE[0]}" "${args[@]}"
fi

# Rounds: enough that two runs one after the other on the shared machine agree, each median lying within
# the other's quartiles (docs/benchmarks.md). --quick takes fewer and shows it in wider spreads.
if [ "$quick" -eq 1 ]; then
	link_rounds=15 variant_rounds=6 pace_rounds=6 source_rounds=10 latency_seconds=3
	memory_seconds=${memory_seconds:-20}
else
	link_rounds=40 variant_rounds=20 pace_rounds=20 source_rounds=30 latency_seconds=5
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
config_dir="$HOME/Library/Application Support/obs-studio/plugin_config/morvask-direct"
mkdir -p "$config_dir"
chmod 700 "$HOME" "$config_dir"
printf '{"fps": 0}\n' >"$config_dir/settings.json"
chmod 600 "$config_dir/settings.json"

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

# start_peer NAME PROGRAM ARGS...: a far end for the benchmarks, with the buffer sizes of the preload.
start_peer() {
	local name=$1
	shift
	LD_PRELOAD="$bin/morvask-bench-sockbuf.so" "$@" >>"$out/$name.log" 2>&1 &
	local pid=$!
	sleep 0.3
	if ! kill -0 "$pid" 2>/dev/null; then
		wait "$pid" 2>/dev/null || true
		echo "$name did not start (are the tests or another run using its sockets?):" >&2
		tail -n 3 "$out/$name.log" >&2
		exit 1
	fi
	peer_pids+=("$pid")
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
start_peer controller "$controller" --mode echo
start_peer echo "$bin/morvask-bench-echo"

echo
echo "## Link: send_input -> stand-in controller (echo, uncapped) -> reader, against the bare round trip $(load)"
echo "(through morvask-bench-echo, the same two sockets and end copies) and the one-hop ceiling"
echo "(Linux doubles the size given to SO_SNDBUF: 4096 asked is 8 KiB granted)"
echo
run_bench morvask-bench-filter link --rounds "$link_rounds" --variant-rounds "$variant_rounds" \
	--pace 30,60 --pace-rounds "$pace_rounds" --pace-turn-ms 500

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
echo "## ${memory_seconds} s run: render path cost, lock waits, allocations, resident memory $(load)"
echo "(the filter with the stand-in controller and the source with the stand-in stream server, side by side)"
"$server" --fps 120 --source pattern >>"$out/stream-server.log" 2>&1 &
peer_pids+=($!)
sleep 0.3
"$bin/morvask-bench-filter" render --seconds "$memory_seconds" --summary "$summary" >"$out/filter-render.md" &
bench_pids+=($!)
"$bin/morvask-bench-source" memory --seconds "$memory_seconds" --offered-fps 120 --summary "$summary" \
	>"$out/source-memory.md" &
bench_pids+=($!)
for pid in "${bench_pids[@]}"; do
	wait "$pid" || status=1
done
bench_pids=()
cat "$out/filter-render.md"
echo
echo "### Redacted source over the same run (stand-in stream server at --fps 120)"
echo
cat "$out/source-memory.md"

echo
echo "## Figures of this run (the table of docs/benchmarks.md) $(load)"
echo
echo "| # | figure | value | spread | target | |"
echo "|---|---|---|---|---|---|"
sort -s -n -k1,1 "$summary" | cut -f2-
exit "$status"
