#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The main job: builds the modules, the stand-ins and the headless host (only
# those), starts a private X display, the stand-in direct controller and the
# stand-in stream server, runs the filter in a
# headless host on a moving test pattern with the redacted video source beside
# it, writes PNG snapshots and reports what happened. Halfway through, the
# stand-in controller asks for a reference photo through the settings file.
# Everything runs with a private HOME under the build directory, so the
# user's own settings file and photos are not touched.
#   scripts/demo.sh [SECONDS]          (default 5)
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

seconds=${1:-5}
out_dir="$repo_root/app/.build/demo"

install_missing_packages
build_preset release "${demo_targets[@]}"
start_xvfb

controller="$repo_root/app/.build/stand-ins/morvask-direct-controller"
demo_home="$out_dir/home"
config_dir=$(filter_config_dir "$demo_home")
settings_file=$config_dir/$(names_value SETTINGS_FILE_NAME)
faces_dir=$config_dir/$(names_value FACES_DIR_NAME)
rm -rf "$demo_home"
mkdir -p "$demo_home"
export HOME="$demo_home"

controller_log="$out_dir/controller.log"
"$controller" >"$controller_log" 2>&1 &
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

# A capture request written into the settings file the way another process would.
(
	sleep "$(awk -v s="$seconds" 'BEGIN { print s / 2 }')"
	"$controller" --capture >"$out_dir/capture.log" 2>&1 || true
) &
capture_pid=$!

"$repo_root/app/.build/host-rig/morvask-demo" --seconds "$seconds" --out "$out_dir"
wait "$capture_pid" || true

kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
kill -TERM "$controller_pid" 2>/dev/null && wait "$controller_pid" 2>/dev/null || true
echo "stand-in controller: $(tail -n 1 "$controller_log")"
echo "stand-in stream server: $(tail -n 1 "$server_log")"

echo "capture request: $(tail -n 1 "$out_dir/capture.log")"
echo "settings file written by the filter: $settings_file"
sed 's/^/  /' "$settings_file"
echo
photo=$(ls "$faces_dir/"face-*.bmp 2>/dev/null | head -n 1 || true)
if [ -n "$photo" ]; then
	/usr/bin/python3 -c 'import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])' \
		"$photo" "$out_dir/reference.png"
	echo "reference photo: $photo ($(stat -c %s "$photo") bytes; as PNG: $out_dir/reference.png)"
else
	echo "reference photo: none was taken"
fi
