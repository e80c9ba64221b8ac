#!/usr/bin/env bash
# The main job: builds everything, starts a private X display, the stand-in
# direct controller and the stand-in stream server, runs the filter in a
# headless host on a moving test pattern with the redacted video source beside
# it, writes PNG snapshots and reports what happened.
#   scripts/demo.sh [SECONDS]          (default 5)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds=${1:-5}
out_dir="$repo_root/app/.build/demo"

install_missing_packages
build_preset release
start_xvfb

controller_log="$out_dir/controller.log"
mkdir -p "$out_dir"
"$repo_root/app/.build/stand-ins/morvask-direct-controller" >"$controller_log" 2>&1 &
controller_pid=$!
server_log="$out_dir/stream-server.log"
"$repo_root/app/.build/stand-ins/morvask-stream-server" >"$server_log" 2>&1 &
server_pid=$!
cleanup() {
	kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
	kill "$controller_pid" 2>/dev/null && wait "$controller_pid" 2>/dev/null
	stop_xvfb
}
trap cleanup EXIT
sleep 0.3

"$repo_root/app/.build/host-rig/morvask-demo" --seconds "$seconds" --out "$out_dir"

kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
kill -TERM "$controller_pid" 2>/dev/null && wait "$controller_pid" 2>/dev/null || true
echo "stand-in controller: $(tail -n 1 "$controller_log")"
echo "stand-in stream server: $(tail -n 1 "$server_log")"
