#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs both plug-in modules where the OBS app loads a user's own plug-ins:
#   Linux: $HOME/.config/obs-studio/plugins/morvask-direct/bin/64bit/morvask-direct.so
#          $HOME/.config/obs-studio/plugins/morvask/bin/64bit/morvask.so
#   macOS: $HOME/Library/Application Support/obs-studio/plugins/morvask-direct.plugin
#          $HOME/Library/Application Support/obs-studio/plugins/morvask.plugin
#          (each bundle's signature verified after the copy, and signed again ad hoc
#          when the install's rewrite of the executable broke it)
# Each module's data goes with it (data/, or the bundle's Resources): its metadata file manifest.json and its
# texts locale/*.ini.
# Builds the release preset first (macos on a Mac) unless a built tree is given.
#   scripts/install.sh [--home DIR] [--build-dir DIR]
#     --home DIR       install under DIR instead of $HOME
#     --build-dir DIR  install from this configured and built CMake tree (no build)
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

usage() {
	usage_from_header "${BASH_SOURCE[0]}"
}

home=${HOME:-}
build_dir=
while [ $# -gt 0 ]; do
	case $1 in
	--home)
		[ $# -ge 2 ] || usage
		home=$2
		shift 2
		;;
	--build-dir)
		[ $# -ge 2 ] || usage
		build_dir=$2
		shift 2
		;;
	*) usage ;;
	esac
done
[ -n "$home" ] || {
	echo "install.sh: no HOME to install under (use --home DIR)" >&2
	exit 2
}

if [ "$(uname -s)" = Darwin ]; then
	preset=macos
	prefix="$home/Library/Application Support/obs-studio/plugins"
else
	preset=release
	prefix="$home/.config/obs-studio/plugins"
fi

if [ -z "$build_dir" ]; then
	[ "$(uname -s)" = Darwin ] || install_missing_packages
	build_preset "$preset" "${module_targets[@]}"
	build_dir="$repo_root/app/.build/cmake/$preset"
fi

cmake --install "$build_dir" --prefix "$prefix" >/dev/null
if [ "$(uname -s)" = Darwin ]; then
	# The install rewrites the executables' load paths, which breaks the signature the linker gave them, and
	# the direct filter's bundle is put together at install: macOS loads neither unsigned on Apple silicon.
	for bundle in "$prefix/morvask-direct.plugin" "$prefix/morvask.plugin"; do
		if ! codesign --verify --strict "$bundle" 2>/dev/null; then
			codesign --force --sign - "$bundle"
			codesign --verify --strict "$bundle" || {
				echo "install.sh: $bundle is not validly signed even after an ad-hoc signature" >&2
				exit 1
			}
		fi
	done
fi
echo "installed into $prefix:"
if [ "$(uname -s)" = Darwin ]; then
	echo "  morvask-direct.plugin"
	echo "  morvask.plugin"
else
	echo "  morvask-direct/bin/64bit/morvask-direct.so"
	echo "  morvask/bin/64bit/morvask.so"
fi
