#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# run-private.sh COMMAND ARGS...: runs one test program in namespaces of its own, so that test programs can
# run side by side although every one of them uses the same fixed socket paths in /tmp:
#   - a mount namespace with an empty tmpfs on /tmp: the sockets, the temporary HOMEs and X's lock files;
#   - a network namespace with only loopback, up: X's abstract socket and any port a test listens on;
#   - a PID namespace: when the launcher ends, however it ends (ctest's time-out too), everything the test
#     left running ends with it, the Xvfb below included;
#   - a HOME of its own in that /tmp, empty, and an Xvfb of its own (DISPLAY, Mesa's software renderer), with
#     an empty /var/lib/xkb of its own for its keymap.
# The exit status is the program's (77, a skip, included). Needs root, or a user who may make these
# namespaces; `run-private.sh --probe` tells whether this one may (status 0): it makes them, mounts the
# tmpfs and brings loopback up, and stops there.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")
# shellcheck source=scripts/common.sh
source "$here/../../../scripts/common.sh"

if [ "${1:-}" != --inside ]; then
	[ $# -gt 0 ] || {
		echo "usage: run-private.sh COMMAND ARGS... | --probe" >&2
		exit 2
	}
	if [ "$1" = --probe ]; then
		private_namespaces --tmp --net --pid --probe
		exit
	fi
	private_namespaces --tmp --net --pid bash "$self" --inside "$@" || {
		echo "run-private.sh: cannot make the namespaces here (root only)" >&2
		exit 1
	}
fi
shift

# This shell is the namespace's first process: the programs that the test leaves behind are its children now,
# and all of them end when it does.
export HOME=/tmp/home
mkdir -m 700 "$HOME"

start_xvfb
status=0
"$@" || status=$?
stop_xvfb || true
exit "$status"
