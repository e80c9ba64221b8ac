#!/usr/bin/env bash
# Benchmarks of both modules, printed as tables with the target beside each
# figure. Every figure is a ratio against a bare baseline measured in the same
# run on this machine. Builds the release preset, starts a private Xvfb
# display and the stand-ins it needs (private HOME under app/.build/bench/run),
# and stops everything at the end.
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

if [ "$quick" -eq 1 ]; then
	link_seconds=1.5 latency_seconds=3 source_seconds=2 memory_seconds=${memory_seconds:-15}
else
	link_seconds=3 latency_seconds=5 source_seconds=3 memory_seconds=${memory_seconds:-60}
fi

install_missing_packages
build_preset release >/dev/null

bin="$repo_root/app/.build/bench"
controller="$repo_root/app/.build/stand-ins/morvask-direct-controller"
server="$repo_root/app/.build/stand-ins/morvask-stream-server"
out="$bin/run"
rm -rf "$out"
mkdir -p "$out"

# A private HOME whose settings file lifts the stand-in controller's default cap of 15 pictures a second.
export HOME="$out/home"
config_dir="$HOME/Library/Application Support/obs-studio/plugin_config/morvask-direct"
mkdir -p "$config_dir"
chmod 700 "$HOME" "$config_dir"
printf '{"fps": 0}\n' >"$config_dir/settings.json"
chmod 600 "$config_dir/settings.json"

controller_pid=
server_pid=
bench_pids=()
cleanup() {
	for pid in "${bench_pids[@]}"; do
		kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	done
	[ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
	[ -n "$controller_pid" ] && kill "$controller_pid" 2>/dev/null && wait "$controller_pid" 2>/dev/null
	stop_xvfb
}
trap cleanup EXIT
start_xvfb

# start_controller [SOCKBUF]: the stand-in in echo mode; SOCKBUF (bytes for setsockopt) sizes the buffers of
# every connection it accepts, through a preloaded library.
start_controller() {
	local sockbuf=${1:-0}
	if [ "$sockbuf" -gt 0 ]; then
		MORVASK_BENCH_SOCKBUF=$sockbuf LD_PRELOAD="$bin/morvask-bench-sockbuf.so" \
			"$controller" --mode echo >>"$out/controller.log" 2>&1 &
	else
		"$controller" --mode echo >>"$out/controller.log" 2>&1 &
	fi
	controller_pid=$!
	sleep 0.3
	if ! kill -0 "$controller_pid" 2>/dev/null; then
		wait "$controller_pid" 2>/dev/null || true
		controller_pid=
		echo "the stand-in controller did not start (are the tests or another run using its sockets?):" >&2
		tail -n 3 "$out/controller.log" >&2
		exit 1
	fi
}

stop_controller() {
	kill -TERM "$controller_pid" 2>/dev/null && wait "$controller_pid" 2>/dev/null || true
	controller_pid=
}

# run_bench PROGRAM ARGS...: one benchmark process; a failure is reported at the end, the others still run.
status=0
run_bench() {
	local program=$1
	shift
	"$bin/$program" "$@" || status=1
}

echo "# Benchmarks: $(nproc) cores, $(date -u '+%Y-%m-%d %H:%M UTC'), memory run ${memory_seconds} s"

echo
echo "## Link throughput and socket buffers: send_input -> stand-in controller (echo, uncapped) -> reader"
echo "(Linux doubles the size given to SO_SNDBUF: 4096 asked is 8 KiB granted)"
echo
run_bench morvask-bench-filter link --header
start_controller
run_bench morvask-bench-filter link --seconds "$link_seconds" --label "platform default" --peer "default"
stop_controller
start_controller 4096
run_bench morvask-bench-filter link --seconds "$link_seconds" --sockbuf 4096 --label "8 KiB both ends" \
	--peer "8 KiB"
run_bench morvask-bench-filter link --seconds "$link_seconds" --sockbuf 1048576 --label "filter 1 MiB asked" \
	--peer "8 KiB"
stop_controller
start_controller 1048576
run_bench morvask-bench-filter link --seconds "$link_seconds" --sockbuf 1048576 --label "1 MiB asked both ends" \
	--peer "1 MiB asked"
stop_controller

echo
echo "## Capture-to-display latency (moving pattern, stand-in controller in echo mode)"
echo
run_bench morvask-bench-filter latency --header
start_controller
for fps in 30 60; do
	run_bench morvask-bench-filter latency --fps "$fps" --seconds "$latency_seconds"
done
stop_controller
start_controller 4096
for fps in 30 60; do
	run_bench morvask-bench-filter latency --fps "$fps" --seconds "$latency_seconds" --sockbuf 4096 \
		--label "8 KiB both ends"
done
stop_controller

echo
echo "## Redacted source: bare sender -> source -> the host's async video path"
echo
run_bench morvask-bench-source throughput --seconds "$source_seconds"

echo
echo "## ${memory_seconds} s run: render path cost, lock waits, allocations, resident memory"
echo "(the filter with the stand-in controller and the source with the stand-in stream server, side by side)"
start_controller
"$server" --fps 120 --source pattern >>"$out/stream-server.log" 2>&1 &
server_pid=$!
sleep 0.3
"$bin/morvask-bench-filter" render --seconds "$memory_seconds" >"$out/filter-render.md" &
bench_pids+=($!)
"$bin/morvask-bench-source" memory --seconds "$memory_seconds" --offered-fps 120 >"$out/source-memory.md" &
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
kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
server_pid=
stop_controller
exit "$status"
