#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Smoke check of the benchmark programs (ctest, plain builds): every mode runs
# for a moment against the stand-ins and the bare echo, as scripts/bench.sh
# runs it, and must end well and write its rows of the table of figures.
# Nothing is timed and no figure is judged: those of so short a run mean
# nothing. What it catches is a benchmark that no longer runs, such as a seam
# that no longer sees the module's threads after a change of the module.
#
#   bench-smoke.sh BENCH_DIR STAND_INS_DIR OUT_DIR     (needs DISPLAY, which scripts/test.sh provides)
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/common.sh"

bench=${1:?bench dir} stand_ins=${2:?stand-ins dir} out=${3:?out dir}
if [ -z "${DISPLAY:-}" ]; then
	echo "FAIL: no DISPLAY"
	exit 1
fi
rm -rf "$out"
mkdir -p "$out"

export HOME="$out/home"
config_dir=$(filter_config_dir "$HOME")
mkdir -p "$config_dir"
chmod 700 "$HOME" "$config_dir"
printf '{"fps": 0}\n' >"$config_dir/$(names_value SETTINGS_FILE_NAME)"
export MORVASK_BENCH_SOCKBUF_FILE="$out/peer-sockbuf"
echo 0 >"$MORVASK_BENCH_SOCKBUF_FILE"

pids=()
cleanup() {
	for pid in "${pids[@]}"; do
		kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
	done
}
trap cleanup EXIT

start_peer() {
	local name=$1
	shift
	LD_PRELOAD="$bench/morvask-bench-sockbuf.so" "$@" >"$out/$name.log" 2>&1 &
	pids+=($!)
}
start_peer echo "$bench/morvask-bench-echo"
start_peer far-echo "$bench/morvask-bench-echo" --controller
far_echo_pid=${pids[-1]}
sleep 0.5

summary="$out/summary.tsv"
failed=0
run() {
	local name=$1
	shift
	if ! "$@" --summary "$summary" >"$out/$name.md" 2>&1; then
		echo "FAILED: $* (output in $out/$name.md):"
		tail -n 5 "$out/$name.md"
		failed=1
	fi
}

run link "$bench/morvask-bench-filter" link --rounds 1 --variants 1 --variant-rounds 1 --turn-ms 100 \
	--pace 30 --pace-rounds 1 --pace-turn-ms 300
# The stand-in controller takes the controller's sockets from the bare echo, as scripts/bench.sh does.
kill "$far_echo_pid" && wait "$far_echo_pid" 2>/dev/null
start_peer controller "$stand_ins/morvask-direct-controller" --mode echo
sleep 0.5
run link-stand-in "$bench/morvask-bench-filter" link --far-end stand-in --rounds 1 --turn-ms 100 --pace none
run latency "$bench/morvask-bench-filter" latency --fps 30 --seconds 1 --sockbuf 4096 --peer-sockbuf 4096 \
	--label "8 KiB both ends"
run source-throughput "$bench/morvask-bench-source" throughput --rounds 1 --turn-ms 100
run source-latency "$bench/morvask-bench-source" latency --rounds 1 --turn-ms 300 --settle-ms 200
# Turns as long as in a real run: the first 100 ms of each are not timed, and on a slow host a shorter turn
# may hold no timed frame of its source.
run twice "$bench/morvask-bench-filter" twice --rounds 1 --turn-ms 400
"$stand_ins/morvask-stream-server" --fps 60 --source pattern >"$out/stream-server.log" 2>&1 &
pids+=($!)
sleep 0.3
run render "$bench/morvask-bench-filter" render --seconds 5 --settle-seconds 1 --cycles-per-round 1
run render-1080p "$bench/morvask-bench-filter" render --target 1920x1080 --seconds 4 --settle-seconds 1 \
	--cycles-per-round 1
run source-memory "$bench/morvask-bench-source" memory --seconds 3 --settle-seconds 1 --offered-fps 60

# Rows of the table by figure: link 3 + 2 at one pace + 1 through the stand-in controller, render and CPU
# 5 at each of two targets, latency 1, lock waits 2, allocations and memory 4 + 2, one other buffer
# configuration 1, source 2 + 1, send -> drawn 2, a source shown twice 2.
expected="1:6 2:10 3:1 4:2 5:6 6:1 7:3 8:2 9:2"
counted=$(cut -f2 "$summary" 2>/dev/null | awk -F'|' '{ gsub(/ /, "", $2); n[$2]++ } END { for (k in n) print k ":" n[k] }' |
	sort | tr '\n' ' ' | sed 's/ $//')
if [ "$counted" != "$expected" ]; then
	echo "FAILED: rows of the table by figure: $counted, expected $expected"
	failed=1
fi
if grep -qiwE 'nan|inf' "$summary" 2>/dev/null; then
	echo "FAILED: a figure is not a number:"
	grep -iwE 'nan|inf' "$summary"
	failed=1
fi
[ "$failed" -eq 0 ] && echo "every benchmark mode ran; $(wc -l <"$summary") rows"
exit "$failed"
