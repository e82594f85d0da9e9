#!/usr/bin/env bash
# Builds and runs every test: all labels in the normal build, then the unit tests again under
# AddressSanitizer + UndefinedBehaviorSanitizer, then each fuzz target briefly over its seed
# corpus (clang build; scripts/fuzz.sh --long runs them long). Installs what is missing first
# (Debian 12).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

bash "$root/scripts/install-deps.sh"

echo "== build (RelWithDebInfo)"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/test"
echo "== tests: unit, integration, e2e"
ctest --test-dir "$root/build/test" --output-on-failure --no-tests=error -j "$jobs"

echo "== build (Debug, ASan + UBSan)"
cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVONO_SANITIZE=ON \
  -DVONO_BUILD_INTEGRATION_TESTS=OFF >/dev/null
cmake --build "$root/build/asan"
echo "== unit tests under sanitizers"
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0" \
  ctest --test-dir "$root/build/asan" -L unit --output-on-failure --no-tests=error -j "$jobs"

echo "== fuzz targets, a short run each (clang, ASan + UBSan)"
bash "$root/scripts/fuzz.sh"
