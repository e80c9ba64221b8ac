#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# A root file system of Debian testing with its OBS Studio 32 (the app, libobs and its development files) and
# everything else the test suite needs, made from Debian's packages with mmdebstrap, and commands run in it:
#   scripts/obs32-root.sh make            makes the root, or keeps it when it is complete and made from the
#                                         same package list (a stamp in it holds the list's hash)
#   scripts/obs32-root.sh run COMMAND...  the same, then COMMAND inside the root, in the project's folder
# COMMAND runs in mount, PID and network namespaces of its own (loopback only), with fresh /proc, /sys,
# /dev, /dev/pts, /dev/shm, an empty tmpfs on /tmp and /run, and this project bind-mounted at its own path;
# it sees MORVASK_ROOT=obs32. When COMMAND ends, everything it started ends, and nothing it mounted outlives it.
# The root lives in MORVASK_OBS32_ROOT (default /var/cache/morvask/obs32-root, about 2 GiB). The packages come
# from the Debian mirror of this machine's own apt sources. Needs root.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self=$here/$(basename "${BASH_SOURCE[0]}")

# The namespaces' side: $self --inside ROOT PROJECT COMMAND... (run by obs32_enter below).
if [ "${1:-}" = --inside ]; then
	root=$2 project=$3
	shift 3
	# The root a mount point of its own: inside, / must be one for the tests' own namespaces (unshare's
	# --propagation) to work.
	mount --bind "$root" "$root"
	mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
	mount -t sysfs -o nosuid,nodev,noexec,ro sysfs "$root/sys"
	mount -t tmpfs -o nosuid,mode=755 morvask-dev "$root/dev"
	for node in null zero full random urandom tty; do
		touch "$root/dev/$node"
		mount --bind "/dev/$node" "$root/dev/$node"
	done
	mkdir "$root/dev/pts" "$root/dev/shm"
	mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
	ln -s pts/ptmx "$root/dev/ptmx"
	mount -t tmpfs -o nosuid,nodev,mode=1777 morvask-shm "$root/dev/shm"
	ln -s /proc/self/fd "$root/dev/fd"
	ln -s /proc/self/fd/0 "$root/dev/stdin"
	ln -s /proc/self/fd/1 "$root/dev/stdout"
	ln -s /proc/self/fd/2 "$root/dev/stderr"
	mount -t tmpfs -o nosuid,nodev,mode=1777 morvask-tmp "$root/tmp"
	mount -t tmpfs -o nosuid,nodev,mode=755 morvask-run "$root/run"
	# Locks under /run/lock are seen by every run in this root (the package check installs into it).
	mkdir -m 1777 "$root/run/lock"
	mount --bind "$root/var/lib/morvask/lock" "$root/run/lock"
	mkdir -p "$root$project"
	mount --bind "$project" "$root$project"
	passed=(MORVASK_ROOT=obs32 "HOME=/root" "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
		"LANG=C.UTF-8" "TERM=${TERM:-dumb}")
	for name in CI CTEST_PARALLEL_LEVEL SOAK_CYCLES FUZZ_SECONDS; do
		[ -z "${!name+set}" ] || passed+=("$name=${!name}")
	done
	exec chroot "$root" /usr/bin/env -i "${passed[@]}" /bin/bash -c \
		'ip link set lo up && cd "$1" && shift && exec "$@"' obs32 "$project" "$@"
fi

# shellcheck source=scripts/common.sh
source "$here/common.sh"

obs32_root=${MORVASK_OBS32_ROOT:-/var/cache/morvask/obs32-root}
obs32_suite=forky
# The suite's own packages (common.sh), and what a root needs beyond what Debian 12 has anyway: mount is not
# Essential, so mmdebstrap's apt variant leaves it out; clang's sanitizer and libFuzzer libraries are a package
# of their own from LLVM 15 on.
obs32_packages=("${required_packages[@]}" mount libclang-rt-dev)
# What the root is made from: a change remakes it. (The mirror is not part of it: any mirror serves the same.)
obs32_recipe=$(printf '%s\n' "suite $obs32_suite" "layout 1" "${obs32_packages[@]}" | sort | sha256sum | cut -d' ' -f1)
obs32_stamp=var/lib/morvask/root-recipe

# debian_mirror: the URI of the Debian archive that serves this machine's own release, from its apt sources
# (deb822 .sources files and one-line .list files alike).
debian_mirror() {
	local codename files=() file
	codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
	[ -n "$codename" ] || return 1
	for file in /etc/apt/sources.list.d/*.sources; do
		[ -f "$file" ] && files+=("$file")
	done
	[ ${#files[@]} -eq 0 ] || awk -v suite="$codename" '
		function stanza_end() { if (deb && found && uri != "") print uri; deb = found = 0; uri = "" }
		FNR == 1 { stanza_end() }
		/^[ \t]*#/ { next }
		/^[ \t]*$/ { stanza_end(); next }
		tolower($1) == "types:" { for (i = 2; i <= NF; i++) if ($i == "deb") deb = 1 }
		tolower($1) == "uris:" { uri = $2 }
		tolower($1) == "suites:" { for (i = 2; i <= NF; i++) if ($i == suite) found = 1 }
		END { stanza_end() }' "${files[@]}"
	files=()
	for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
		[ -f "$file" ] && files+=("$file")
	done
	[ ${#files[@]} -eq 0 ] || awk -v suite="$codename" '
		$1 == "deb" { sub(/\[[^]]*\]/, ""); $0 = $0; if ($3 == suite) print $2 }' "${files[@]}"
}

obs32_root_complete() {
	[ "$(cat "$obs32_root/$obs32_stamp" 2>/dev/null)" = "$obs32_recipe" ]
}

# obs32_make_root: makes the root in ROOT.partial (an earlier, interrupted make's is thrown away first) and
# puts it in place of the old one only once it is whole: a root with its stamp is always complete.
obs32_make_root() {
	local partial="$obs32_root.partial" mirror start=$SECONDS
	mirror=$(debian_mirror | head -n 1)
	if [ -z "$mirror" ]; then
		echo "obs32-root: no Debian mirror found in this machine's apt sources" >&2
		return 1
	fi
	if ! command -v mmdebstrap >/dev/null; then
		apt-get update -qq
		DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap >/dev/null
	fi
	echo "obs32-root: making $obs32_root (Debian $obs32_suite from $mirror, ${#obs32_packages[@]} packages named)"
	rm -rf "$partial"
	mkdir -p "$(dirname "$obs32_root")"
	# The mirror's Release files may be past their Valid-Until date; the root's own apt keeps the setting.
	# In a mount namespace of its own, so that nothing mmdebstrap mounts outlives an interrupted make.
	unshare --mount --propagation private -- mmdebstrap --quiet --mode=root --variant=apt \
		--aptopt='Acquire::Check-Valid-Until "false"' \
		--include="$(IFS=,; echo "${obs32_packages[*]}")" \
		"$obs32_suite" "$partial" "deb $mirror $obs32_suite main"
	mkdir -p "$partial/var/lib/morvask/lock"
	chmod 1777 "$partial/var/lib/morvask/lock"
	echo "$obs32_recipe" >"$partial/$obs32_stamp"
	rm -rf "$obs32_root"
	mv "$partial" "$obs32_root"
	echo "obs32-root: made in $((SECONDS - start)) s, $(du -sh "$obs32_root" | cut -f1)"
}

# obs32_ensure_root: a complete root of the current recipe, made when missing, half-made or of another recipe.
# Leaves the lock held shared on descriptor 9 (a run in the root holds it so), so that no other run's make
# replaces the root under it; a make holds it exclusive.
obs32_ensure_root() {
	mkdir -p "$(dirname "$obs32_root")"
	exec 9>"$obs32_root.lock"
	flock -s 9
	obs32_root_complete && return 0
	flock -u 9
	flock -x 9
	obs32_root_complete || obs32_make_root
	flock -s 9
}

# obs32_enter COMMAND...: runs COMMAND in the root (see the top of this file). The lock stays this script's:
# nothing that COMMAND leaves behind holds it.
obs32_enter() {
	unshare --mount --net --pid --fork --kill-child --propagation private -- \
		bash "$self" --inside "$obs32_root" "$repo_root" "$@" 9>&-
}

if [ "$(id -u)" -ne 0 ]; then
	echo "obs32-root: needs root (mmdebstrap's root mode and the namespaces)" >&2
	exit 1
fi
case ${1:-} in
make)
	[ $# -eq 1 ] || exit 2
	obs32_ensure_root
	;;
run)
	[ $# -ge 2 ] || exit 2
	shift
	obs32_ensure_root
	obs32_enter "$@"
	;;
*)
	usage_from_header "$self"
	;;
esac
