#!/usr/bin/env bash
# Runs one libFuzzer target over its checked-in seed corpus: run-fuzzer.sh <target> <corpus> [libFuzzer options].
# The corpus stays as it is: what the run finds goes to VONO_FUZZ_GROWN (kept) or to a scratch
# folder removed afterwards; a crashing input is kept next to the target (crash-*, leak-*, ...).
set -euo pipefail
target=$1
corpus=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
if [ -n "${VONO_FUZZ_GROWN:-}" ]; then
  scratch=$VONO_FUZZ_GROWN
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d)
  trap 'rm -rf "$scratch"' EXIT
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$root/tests/support/lsan.supp:print_suppressions=0}"
export QT_QPA_PLATFORM=offscreen
"$target" -artifact_prefix="$(dirname "$target")/" -max_len=65536 -timeout=30 "$@" "$scratch" "$corpus"
