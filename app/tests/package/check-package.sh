#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian package, installed into this machine's system and removed again:
#   1. cpack makes it from the build tree: it holds the two module files in the
#      folder the OBS app loads system plug-ins from, their metadata and text
#      files in the folders of those plug-ins' data, and nothing else; its
#      version is the project's, its architecture dpkg's, and it depends on
#      the package of the libobs the modules link, at the major version they
#      were built against;
#   2. apt-get installs it, and the OBS app, run with a fresh HOME that has no
#      plug-ins of its own, lists both modules as loaded (each logging its
#      version) and both types in its scene, and from OBS 32 on names both in
#      its plug-in list as their metadata does;
#   3. the package is removed with its files; on every way out, a failure too.
# Exits 77 (skipped) when not root, or when the package or one of its files
# is on the system already (an install of someone's own is left alone). Fails
# without the tools or the app, which scripts/test.sh installs.
#   check-package.sh --build-dir DIR --version VERSION --out DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo_root=$(cd "$here/../../.." && pwd)

build_dir='' version='' out_dir=''
while [ $# -gt 0 ]; do
	case $1 in
	--build-dir) build_dir=$2 ;;
	--version) version=$2 ;;
	--out) out_dir=$2 ;;
	*)
		echo "usage: $0 --build-dir DIR --version VERSION --out DIR" >&2
		exit 2
		;;
	esac
	shift 2
done
[ -n "$build_dir" ] && [ -n "$version" ] && [ -n "$out_dir" ] || exit 2

skip() {
	echo "SKIP: $*"
	exit 77
}
[ "$(id -u)" -eq 0 ] || skip "installing a package into the system needs root"
for tool in dpkg dpkg-deb dpkg-query dpkg-shlibdeps file apt-get cpack flock obs; do
	command -v "$tool" >/dev/null || {
		echo "FAIL: no $tool (scripts/test.sh installs it)"
		exit 1
	}
done

# Neither is a measure of the modules: they only keep a run that hangs (another
# run's lock never freed, an app that never gets to its scene) from running
# into ctest's time-out, which would kill this script before it can remove the
# package again.
LOCK_WITHIN=240  # s to wait for another run of this check on this machine
READY_WITHIN=120 # s for the app to start and load its scene (a busy 2-core machine)

# shellcheck source=scripts/obs-app/lib.sh
source "$repo_root/scripts/obs-app/lib.sh"
failures=0
fail() {
	echo "FAIL: $*"
	failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

rm -rf "$out_dir"
mkdir -p "$out_dir"

# The system is shared by every run on this machine, whatever its /tmp: one at a time.
exec 9>/run/lock/morvask-package-check.lock
flock -w "$LOCK_WITHIN" 9 || {
	echo "FAIL: another run of this check held the lock for ${LOCK_WITHIN} s"
	exit 1
}

# 1. The package and what it holds.
cpack --config "$build_dir/CPackConfig.cmake" -G DEB -B "$out_dir/cpack" >"$out_dir/cpack.log" 2>&1 || {
	echo "FAIL: cpack: $(tail -n 5 "$out_dir/cpack.log")"
	exit 1
}
debs=("$out_dir"/cpack/*.deb)
if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
	echo "FAIL: cpack made no single .deb: ${debs[*]}"
	exit 1
fi
deb=${debs[0]}
field() { dpkg-deb -f "$deb" "$1"; }
name=$(field Package)

# Where the app itself keeps its plug-ins and their data.
# (The listing is taken whole first: grep -m1 in a pipe would end it early, and pipefail would count that.)
# The plug-ins' data may be in a package of its own (obs-studio-common from Debian 13 on).
app_files=$(dpkg -L obs-studio)
app_plugin=$(grep -m1 '/obs-plugins/[^/]*\.so$' <<<"$app_files") && app_plugin_name=$(basename "$app_plugin" .so) &&
	data_files=$(dpkg -S "*/obs-plugins/$app_plugin_name/*") &&
	app_data=$(grep -m1 -o "/[^ ]*/obs-plugins/$app_plugin_name/" <<<"$data_files") || {
	echo "FAIL: obs-studio lists no plug-in of its own, or no package has that plug-in's data"
	exit 1
}
plugin_dir=$(dirname "$app_plugin")
data_dir=${app_data%/"$app_plugin_name"/}
manifests=("$data_dir/morvask-direct/manifest.json" "$data_dir/morvask/manifest.json")
locales=("$data_dir/morvask-direct/locale/en-US.ini" "$data_dir/morvask/locale/en-US.ini")
expected=("$plugin_dir/morvask-direct.so" "$plugin_dir/morvask.so" "${manifests[@]}" "${locales[@]}")

status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null) || status=not-installed
if [ -n "$status" ] && [ "$status" != not-installed ]; then
	skip "$name is installed on this system already; not touching it"
fi
for file in "${expected[@]}"; do
	[ ! -e "$file" ] || skip "$file exists already; not touching it"
done

installed_here=0
remove_package() {
	DEBIAN_FRONTEND=noninteractive apt-get purge -y -q -o DPkg::Lock::Timeout=120 "$name" >"$out_dir/remove.log" 2>&1
}
cleanup() {
	# Runs from the EXIT trap, also after a failure: every step, whatever the one before did.
	set +e
	oa_cleanup
	if [ "$installed_here" -eq 1 ]; then
		remove_package || dpkg --purge "$name" >>"$out_dir/remove.log" 2>&1
		installed_here=0
	fi
	return 0
}
trap cleanup EXIT
trap 'exit 1' INT TERM

contents=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort | tr '\n' ' ')
wanted=$(printf '%s\n' "${expected[@]}" | sort | tr '\n' ' ')
if [ "$contents" = "$wanted" ]; then
	pass "$(basename "$deb") holds the two module files in $plugin_dir, their metadata and texts in $data_dir and nothing else"
else
	fail "$(basename "$deb") holds $contents instead of $wanted"
fi

case $(field Version) in
"$version" | "$version"-*) pass "version $(field Version)" ;;
*) fail "version $(field Version), not the project's $version" ;;
esac
if [ "$(field Architecture)" = "$(dpkg --print-architecture)" ]; then
	pass "architecture $(field Architecture)"
else
	fail "architecture $(field Architecture), not $(dpkg --print-architecture)"
fi
if [ -z "$(field Maintainer)" ] || [ -z "$(field Description)" ]; then
	fail "no Maintainer or no Description"
fi

# The libobs the modules link: its package, its installed version, and the lowest version the package asks
# of it. That bound must admit the installed libobs and no libobs of an older major.
libobs_bound() {
	dpkg-deb -x "$deb" "$out_dir/unpacked"
	local module libobs_file libobs_package libobs_version major depends wanted_version bound=''
	module=$(find "$out_dir/unpacked" -type f -name '*.so' | head -n 1)
	[ -n "$module" ] || {
		fail "the package has no module file to find its libobs from"
		return
	}
	libobs_file=$(ldd "$module" | awk '$1 ~ /^libobs\.so/ { print $3 }')
	libobs_package=$(dpkg-query -S "$(readlink -f "$libobs_file")" | cut -d: -f1)
	libobs_version=$(dpkg-query -W -f='${Version}' "$libobs_package")
	major=${libobs_version%%.*}
	depends=$(field Depends)
	for wanted_version in $(echo "$depends" | tr ',' '\n' | sed -n "s/^ *$libobs_package (>= \([^)]*\)) *$/\1/p"); do
		if [ -z "$bound" ] || dpkg --compare-versions "$wanted_version" gt "$bound"; then
			bound=$wanted_version
		fi
	done
	if [ -z "$bound" ]; then
		fail "Depends \"$depends\" asks for no version of $libobs_package"
	elif dpkg --compare-versions "$libobs_version" ge "$bound" &&
		dpkg --compare-versions "$((major - 1)).99" lt "$bound"; then
		pass "depends on $libobs_package (>= $bound), which $libobs_version meets and a libobs $((major - 1)) does not"
	else
		fail "Depends \"$depends\": $libobs_package (>= $bound) against the installed $libobs_version, major $major"
	fi
}
libobs_bound

# 2. Installed into the system; the app with a HOME of its own loads the modules from there.
installed_here=1
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=120 \
	"$deb" >"$out_dir/install.log" 2>&1; then
	fail "apt-get install: $(tail -n 5 "$out_dir/install.log")"
	exit 1
fi
for file in "${expected[@]}"; do
	dpkg -S "$file" 2>/dev/null | grep -q "^$name:" || fail "$file is not installed by $name"
done

home="$out_dir/home"
mkdir -p "$home"
/usr/bin/python3 "$repo_root/scripts/obs-app/scene.py" "$home" "$out_dir/clip.mp4"
[ ! -e "$home/.config/obs-studio/plugins" ] || fail "the fresh HOME has plug-ins of its own"
start_xvfb "$oa_screen"
oa_start_obs "$home" "$out_dir/obs.log"
obs_pid=$(oa_pid obs)
start=$SECONDS
# The scene list closes the app's start-up in its log: the modules and the types are known by then.
scenes_listed() { awk '/: Loaded scenes:$/ { listed = 1 } listed && /: -----/ { closed = 1 } END { exit !closed }' "$1"; }
problems="the app did not list its scenes"
log=
while [ $((SECONDS - start)) -lt $READY_WITHIN ]; do
	kill -0 "$obs_pid" 2>/dev/null || break
	log=$(oa_log "$home" || true)
	if [ -n "$log" ] && scenes_listed "$log"; then
		problems=$(/usr/bin/python3 "$repo_root/app/tests/obs-app/screens.py" log "$log" "$version" | tr '\n' ';' || true)
		break
	fi
	sleep 0.5
done
if [ -z "$problems" ]; then
	pass "the app ($log) loaded both modules from the package and has both types in its scene"
else
	kill -0 "$obs_pid" 2>/dev/null || problems="$problems; the app exited: $(tail -n 3 "$out_dir/obs.log")"
	fail "after $((SECONDS - start)) s: $problems"
fi
if [ -n "$log" ]; then
	if problems=$(/usr/bin/python3 "$repo_root/app/tests/obs-app/screens.py" plugins "$log" "$version" "${manifests[@]}"); then
		pass "the app's plug-in list, where it has one, names both modules as their metadata does"
	else
		fail "$problems"
	fi
fi
oa_cleanup

# 3. Removed, with its files.
installed_here=0
if remove_package; then
	status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
	[ -z "$status" ] || [ "$status" = not-installed ] || fail "after the removal dpkg has $name as $status"
	for file in "${expected[@]}"; do
		[ ! -e "$file" ] || fail "$file is still there after the removal"
	done
	pass "removed"
else
	installed_here=1
	fail "apt-get purge: $(tail -n 5 "$out_dir/remove.log")"
fi

echo "package check: $failures failure(s)"
[ "$failures" -eq 0 ]
