#!/usr/bin/env bash
# Runs the whole test suite from nothing: installs what is missing, builds,
# starts a private X display and runs the tests in a real headless host.
#   scripts/test.sh          the debug build (warnings as errors), then the same
#                            suite under AddressSanitizer+UBSan and ThreadSanitizer
#   scripts/test.sh debug    only the presets named
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(debug asan tsan)

install_missing_packages
start_xvfb
trap stop_xvfb EXIT

status=0
for preset in "${presets[@]}"; do
	echo "== $preset"
	build_preset "$preset"
	start=$(date +%s)
	(cd "$repo_root" && ctest --preset "$preset" -j "$(nproc)") || status=1
	echo "== $preset: $(($(date +%s) - start)) s"
done
exit $status
