# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# Shared by the project's commands: packages, build, a private X display.
# Sourced, not run.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# usage_from_header FILE: prints the comment block at the top of a script (after its #! and licence lines) to
# stderr, as its usage text, and exits 2.
usage_from_header() {
	awk 'NR == 1 && /^#!/ { next } /^# SPDX-License-Identifier:/ { next } /^#/ { sub(/^# ?/, ""); print; next } { exit }' "$1" >&2
	exit 2
}

# names_value NAME: the value of one #define of app/native/common/names.h, the names, ids, paths and waits
# that the modules share with the scripts: a string without its quotes, or a number. Fails when there is no
# such name.
names_value() {
	local value
	value=$(sed -n -E "s/^#define[[:space:]]+$1[[:space:]]+(\"([^\"]*)\"|([0-9]+)).*/\2\3/p" \
		"$repo_root/app/native/common/names.h")
	if [ -z "$value" ]; then
		echo "names.h defines no $1" >&2
		return 1
	fi
	printf '%s\n' "$value"
}

# channel_path CHANNEL: the socket path of a channel of names.h (INPUT_CHANNEL, OUTPUT_CHANNEL,
# REDACTED_CHANNEL) for this user.
channel_path() {
	local pattern channel
	pattern=$(names_value CHANNEL_PATH_PATTERN) && channel=$(names_value "$1") || return 1
	# shellcheck disable=SC2059 # the pattern is the one the modules format
	printf "$pattern\n" "$channel" "$(id -u)"
}

# filter_config_dir HOME: the filter's settings directory under HOME; its files are
# $(names_value SETTINGS_FILE_NAME) and the photos' directory $(names_value FACES_DIR_NAME).
filter_config_dir() {
	local pattern
	pattern=$(names_value CONFIG_DIR_PATTERN) || return 1
	# shellcheck disable=SC2059 # the pattern is the one the modules format
	printf "$pattern\n" "$1"
}

# Debian packages the build, the headless host and the tests need.
required_packages=(cmake ninja-build g++ clang pkg-config libobs-dev libgtest-dev zlib1g-dev dpkg-dev file
	xvfb xauth libgl1-mesa-dri libegl1 libegl-mesa0 python3-pil
	obs-studio ffmpeg imagemagick python3-websockets xdotool iproute2 fonts-dejavu-core
	shellcheck clang-format)

install_missing_packages() {
	local missing=()
	for package in "${required_packages[@]}"; do
		dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
	done
	[ ${#missing[@]} -eq 0 ] && return 0
	echo "installing: ${missing[*]}"
	local sudo=()
	[ "$(id -u)" -eq 0 ] || sudo=(sudo)
	"${sudo[@]}" apt-get update -qq
	DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# build_preset NAME [TARGET...]: configure (once) and build one CMake preset, all of it or only the targets named.
build_preset() {
	local preset=$1
	shift
	local targets=()
	[ $# -eq 0 ] || targets=(--target "$@")
	(cd "$repo_root" &&
		{ [ -f "app/.build/cmake/$preset/CMakeCache.txt" ] || cmake --preset "$preset" >/dev/null; } &&
		cmake --build --preset "$preset" "${targets[@]}")
}

# The targets a command needs: the two module files (what install puts in place), and for the demo
# also the stand-ins and the headless host.
module_targets=(morvask-direct morvask)
# shellcheck disable=SC2034 # for scripts/demo.sh
demo_targets=("${module_targets[@]}" morvask-direct-controller morvask-stream-server morvask-demo)

# start_xvfb [WIDTHxHEIGHT]: a private X server on a free display (default 1280x720); sets DISPLAY and
# xvfb_pid, which stop_xvfb stops. Waits for it as long as it runs, up to 60 s (a loaded machine starts it
# slowly), and shows its output when it does not start.
start_xvfb() {
	local display_file log
	display_file=$(mktemp)
	log=$(mktemp)
	Xvfb -displayfd 3 -screen 0 "${1:-1280x720}x24" -nolisten tcp 3>"$display_file" 2>"$log" &
	xvfb_pid=$!
	for _ in $(seq 1200); do
		[ -s "$display_file" ] && break
		kill -0 "$xvfb_pid" 2>/dev/null || break
		sleep 0.05
	done
	if [ ! -s "$display_file" ]; then
		echo "Xvfb did not start:" >&2
		tail -n 5 "$log" >&2
		stop_xvfb
		rm -f "$display_file" "$log"
		return 1
	fi
	DISPLAY=":$(cat "$display_file")"
	export DISPLAY
	rm -f "$display_file" "$log"
	# Mesa's software renderer: there is no GPU here.
	export LIBGL_ALWAYS_SOFTWARE=1
}

# private_namespaces [--tmp] [--net] [--pid] [--user] COMMAND ARGS...: runs COMMAND in namespaces of its
# own, in place of this shell; returns 1 (and runs nothing) when they cannot be had here.
#   --tmp   a mount namespace with an empty tmpfs on /tmp, and one on /var/lib/xkb, where an X server
#           writes its keymap under a name that only its display number makes its own;
#   --net   a network namespace with only loopback, up;
#   --pid   a PID namespace (with --tmp): when COMMAND, its first process, ends, everything it left
#           running ends with it;
#   --user  as a user who is not root, a user namespace in which it is root, to make the others in.
# --probe in place of COMMAND makes them, sets them up and returns 0 without running anything.
private_namespaces() {
	local unshare=(unshare) setup='' user=false
	while [ $# -gt 0 ]; do
		case $1 in
		--tmp)
			unshare+=(--mount --propagation private)
			setup+='mount -t tmpfs -o mode=1777 morvask-tmp /tmp && '
			setup+='{ [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=755 morvask-xkb /var/lib/xkb; } && '
			;;
		--net)
			unshare+=(--net)
			setup+='PATH=$PATH:/usr/sbin:/sbin ip link set lo up && '
			;;
		--pid) unshare+=(--pid --kill-child --mount-proc) ;;
		--user) user=true ;;
		*) break ;;
		esac
		shift
	done
	[ $# -gt 0 ] || {
		echo "private_namespaces: no command" >&2
		return 2
	}
	if $user && [ "$(id -u)" -ne 0 ]; then
		unshare+=(--map-root-user)
	fi
	"${unshare[@]}" -- bash -c "${setup}true" >/dev/null 2>&1 || return 1
	[ "$1" != --probe ] || return 0
	exec "${unshare[@]}" -- bash -c "${setup}"'exec "$@"' private-namespaces "$@"
}

stop_xvfb() {
	[ -n "${xvfb_pid:-}" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
	xvfb_pid=
}
