#!/usr/bin/env bash
# Builds and runs every test: all labels in the normal build, then all of them again under
# AddressSanitizer + UndefinedBehaviorSanitizer. Installs what is missing first (Debian 12).
# With CI=true a test whose real part (the browser, webrtcbin, root for a network namespace) is
# missing fails instead of skipping.
#
# Run it as yourself: sudo installs packages and runs the tests labelled "root" (they make network
# or mount namespaces of their own); everything else runs as you. Started with sudo, it installs
# as root and runs the rest as the user who called sudo; started by root itself (a fresh machine,
# CI), it runs everything as root.

set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
  bash "$root/scripts/install-deps.sh"
  mkdir -p "$root/build/test" "$root/build/asan" "$root/build/libfuzzer"
  exec bash "$root/scripts/as-user.sh" "$SUDO_USER" "$root/build/test" "$root/build/asan" "$root/build/libfuzzer" \
    -- bash "$root/scripts/test.sh"
fi
bash "$root/scripts/install-deps.sh"

# Runs ctest twice: as this user without the tests that need root, then those as root (through
# sudo unless this is root), handing what they wrote in the build folder back afterwards.
run_ctest() {
  local build=$1
  shift
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j "$jobs" -LE '^root$' "$@"
  if [ "$(id -u)" -eq 0 ]; then
    ctest --test-dir "$build" --output-on-failure --no-tests=ignore -j "$jobs" -L '^root$' "$@"
  else
    local status=0
    sudo --preserve-env=CI,ASAN_OPTIONS,UBSAN_OPTIONS,LSAN_OPTIONS \
      ctest --test-dir "$build" --output-on-failure --no-tests=ignore -j "$jobs" -L '^root$' "$@" || status=$?
    sudo chown -R "$(id -u):$(id -g)" "$build"
    return "$status"
  fi
}

echo "== build (RelWithDebInfo)"
cmake -S "$root" -B "$root/build/test" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build/test"
echo "== tests: unit, integration, e2e"
run_ctest "$root/build/test"

echo "== build (Debug, ASan + UBSan)"
cmake -S "$root" -B "$root/build/asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVONO_SANITIZE=ON \
  -DVONO_BUILD_INTEGRATION_TESTS=ON >/dev/null
cmake --build "$root/build/asan"
echo "== tests under sanitizers: unit, integration, e2e"
# Only the sanitizer runtimes read these, and only our executables (tests, their helpers, the
# local servers they start) carry one; Xvfb, the bus, the keyring, openbox and Chromium ignore
# them. fast_unwind_on_malloc=0: full allocation stacks, without which a leak inside GLib shows
# as g_malloc alone and tests/support/lsan.supp could not tell it from ours. intercept_strndup=0:
# with strict_string_checks, strndup() of an unterminated buffer (legal, and what
# libxkbcommon-x11 does as Qt connects to X) reads as an overflow; our code calls no strndup.
# Every test runs once: a sanitizer finding fails the run the first time it shows. (The double
# free once seen at the exit of a real-engine test process did not come back in 665 runs of
# every WebRTC test under these options, 2026-12-13; its likely cause, OpenSSL's exit cleanup
# racing a streaming thread, is closed by platform::crypto::keepStateUntilExit.)
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:intercept_strndup=0:fast_unwind_on_malloc=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
LSAN_OPTIONS="suppressions=$root/tests/support/lsan.supp:print_suppressions=0" \
  run_ctest "$root/build/asan"

echo "== fuzz targets, a short run each (clang, ASan + UBSan)"
bash "$root/scripts/fuzz.sh"
