#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the whole test suite from nothing: installs what is missing, builds,
# starts a private X display and runs the tests in a real headless host.
#   scripts/test.sh          the debug build (warnings as errors), then a clang build
#                            (built only), then the same suite under AddressSanitizer+UBSan
#                            and ThreadSanitizer, then the fuzzers side by side, FUZZ_SECONDS each (default 20)
#   scripts/test.sh debug    only the presets named ("fuzz" for the fuzzers)
#   scripts/test.sh obs32    the debug preset's suite against OBS Studio 32, in a root file system of
#                            Debian testing that scripts/obs32-root.sh makes or reuses (needs root);
#                            obs32-tsan: the same under ThreadSanitizer
# First, in a few seconds, the format check: shellcheck -S warning over every shell script of the repo
# and clang-format --dry-run -Werror (the repo's .clang-format) over its C and C++ files; a finding fails
# the run, whose suites still run.
# The suite's fault soaks run SOAK_CYCLES create/destroy cycles each (default 160, 80 under
# ThreadSanitizer). CTest runs as many tests at a time as there are cores (CTEST_PARALLEL_LEVEL
# for another number); where it can, each test runs in namespaces of its own (docs/developing.md).
set -euo pipefail
# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(debug clang asan tsan fuzz)

fuzz_targets=(fuzz_filter_receive fuzz_source_receive fuzz_settings_poll)

# run_fuzzer TARGET: one fuzzer for a bounded time from its checked-in seeds. New inputs go to a scratch
# corpus in the build tree (the first directory named), never into app/fuzz/corpus; a crash leaves its
# input in app/.build/fuzz/artifacts/. Its result, "TARGET: ..." or "TARGET: FAILED ...", goes to its .result file.
fuzz_work="$repo_root/app/.build/fuzz/work"
fuzz_artifacts="$repo_root/app/.build/fuzz/artifacts"
run_fuzzer() {
	local target=$1 seconds=${FUZZ_SECONDS:-20}
	local args=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1)
	case $target in
	# Two whole frame messages and a little more.
	*_receive) args+=(-max_len=7372900) ;;
	# The host's own threads allocate while an input runs: a leak check after every input would
	# scan the whole host each time. Leaks still fail the run at exit.
	fuzz_settings_poll) args+=(-max_len=65536 -detect_leaks=0) ;;
	esac
	rm -rf "${fuzz_work:?}/$target"
	mkdir -p "$fuzz_work/$target" "$fuzz_artifacts"
	local start=$SECONDS log="$fuzz_work/$target.log"
	if "$repo_root/app/.build/fuzz/fuzz/$target" "${args[@]}" -artifact_prefix="$fuzz_artifacts/$target-" \
		"$fuzz_work/$target" "$repo_root/app/fuzz/corpus/$target" >"$log" 2>&1; then
		echo "$target: $(grep -E '^(stat::number_of_executed_units|Done)' "$log" | tail -n 1)" \
			"in $((SECONDS - start)) s" >"$fuzz_work/$target.result"
	else
		{
			echo "$target: FAILED after $((SECONDS - start)) s (log $log):"
			grep -E 'ERROR|check failed|Test unit written' "$log" | head -n 5
		} >"$fuzz_work/$target.result"
		return 1
	fi
}

# run_fuzzers: the fuzzers side by side, as many at a time as there are cores (each is one process that
# works on one input at a time; none uses a fixed path), then their results in order.
run_fuzzers() {
	local failed=0 target running=() ended
	rm -f "$fuzz_work"/*.result
	for target in "${fuzz_targets[@]}"; do
		while [ ${#running[@]} -ge "$(nproc)" ]; do
			wait -n -p ended "${running[@]}" || true
			mapfile -t running < <(printf "%s\n" "${running[@]}" | grep -vx "$ended" || true)
		done
		run_fuzzer "$target" &
		running+=($!)
	done
	wait "${running[@]}" || true
	for target in "${fuzz_targets[@]}"; do
		local result="$fuzz_work/$target.result"
		[ -s "$result" ] || echo "$target: FAILED (no result; log $fuzz_work/$target.log)" >"$result"
		cat "$result"
		if grep -q "^$target: FAILED" "$result"; then
			failed=1
		fi
	done
	return $failed
}

# check_format: the format check over the files of this tree (git's list when it is a checkout of its own,
# else every file outside app/.build): the shell scripts are the *.sh files and the others that start
# with a shell's #! line.
check_format() {
	local files=() shell_files=() c_files=() file status=0
	if [ "$(git -C "$repo_root" rev-parse --show-toplevel 2>/dev/null)" = "$repo_root" ]; then
		mapfile -t files < <(git -C "$repo_root" ls-files)
	else
		mapfile -t files < <(cd "$repo_root" && find . -path ./app/.build -prune -o -path ./.git -prune -o \
			-type f -print | sed 's|^\./||')
	fi
	local first_line shell_line='^#!.*[/ ](ba|da)?sh( |$)'
	for file in "${files[@]}"; do
		[ -f "$repo_root/$file" ] || continue
		case $file in
		*.sh) shell_files+=("$file") ;;
		*.c | *.cpp | *.h | *.hpp) c_files+=("$file") ;;
		*)
			first_line=
			read -r first_line <"$repo_root/$file" 2>/dev/null || true
			[[ ! $first_line =~ $shell_line ]] || shell_files+=("$file")
			;;
		esac
	done
	# From the top, where the scripts' "# shellcheck source=" paths start; a file at a time, side by side.
	(cd "$repo_root" && printf '%s\0' "${shell_files[@]}" | xargs -0 -n 1 -P "$(nproc)" shellcheck -x -S warning) ||
		status=1
	(cd "$repo_root" && clang-format --dry-run -Werror "${c_files[@]}") || status=1
	return $status
}

install_missing_packages

status=0
# In the root of scripts/obs32-root.sh the same tree was checked before it went in.
if [ "${MORVASK_ROOT:-}" != obs32 ]; then
	start=$(date +%s)
	if check_format; then
		echo "== format: ok in $(($(date +%s) - start)) s"
	else
		echo "== format: FAILED (shellcheck or clang-format, above)"
		status=1
	fi
fi

start_xvfb
trap stop_xvfb EXIT

for preset in "${presets[@]}"; do
	echo "== $preset"
	start=$(date +%s)
	if [[ $preset == obs32* ]] && [ "${MORVASK_ROOT:-}" != obs32 ]; then
		# This same command again, inside the root; it reports its build and tests itself.
		if "$repo_root/scripts/obs32-root.sh" make; then
			echo "== $preset: root ready in $(($(date +%s) - start)) s"
			"$repo_root/scripts/obs32-root.sh" run scripts/test.sh "$preset" || status=1
		else
			status=1
		fi
		continue
	fi
	build_preset "$preset"
	built=$(date +%s)
	echo "== $preset: libobs $(dpkg-query -W -f='${Version}' libobs-dev 2>/dev/null || echo '(version unknown)')"
	if [ "$preset" = fuzz ]; then
		run_fuzzers || status=1
	elif [ "$preset" = clang ]; then
		# The target's compiler over all the code, warnings as errors; the tests themselves run in debug.
		:
	else
		(
			cd "$repo_root"
			# Under ThreadSanitizer a soak cycle takes about six times as long: half the cycles there.
			[[ $preset != *tsan ]] || export SOAK_CYCLES=${SOAK_CYCLES:-80}
			jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
			# ThreadSanitizer slows each test program several times while the host's drawing is not, and
			# every program's host brings a rendering thread per core: a third as many at a time keep the
			# hosts' frames coming on a machine of many cores.
			if [[ $preset == *tsan ]] && [ -z "${CTEST_PARALLEL_LEVEL:-}" ]; then
				jobs=$((jobs / 3 > 2 ? jobs / 3 : 2))
			fi
			ctest --preset "$preset" -j "$jobs"
		) || status=1
	fi
	echo "== $preset: build $((built - start)) s, tests $(($(date +%s) - built)) s"
done
echo "== all: $SECONDS s"
exit $status
