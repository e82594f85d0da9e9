#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in build/libfuzzer and runs them.
#   scripts/fuzz.sh                 each target briefly over its seed corpus (the "fuzz" test label)
#   scripts/fuzz.sh --long [SECS] [TARGET...]
#                                   each target (or those named, e.g. utf8 session_control) in
#                                   parallel at low priority until 10 million runs or SECS seconds
#                                   (default 3600), whichever comes first; logs, grown corpora and
#                                   findings under build/libfuzzer/long/
# A finding is a crash-*, leak-*, timeout-* or oom-* file; replay one with
#   build/libfuzzer/fuzz/<target>_fuzz <file>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/libfuzzer

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVONO_LIBFUZZER=ON -DVONO_BUILD_TESTS=OFF "${launcher[@]}" >/dev/null
mapfile -t all < <(sed -n 's/^vono_add_libfuzzer(\([a-z0-9_]*\) .*/\1/p' "$root/fuzz/CMakeLists.txt")
cmake --build "$build" --target "${all[@]/%/_fuzz}"

if [ "${1:-}" != "--long" ]; then
  ctest --test-dir "$build" -L fuzz --output-on-failure --no-tests=error -j "$(nproc)"
  exit 0
fi
shift
seconds=3600
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=("${all[@]}")

out=$build/long
mkdir -p "$out"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/$t"
  (cd "$out/$t" && VONO_FUZZ_GROWN="$out/$t/corpus" nice -n 19 "$root/fuzz/run-fuzzer.sh" \
     "$build/fuzz/${t}_fuzz" "$root/fuzz/$t/corpus" -runs=10000000 -max_total_time="$seconds" \
     -print_final_stats=1 -artifact_prefix="$out/$t/" >"$out/$t/log" 2>&1) &
  pids+=($!)
done
status=0
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || status=1
  t=${targets[$i]}
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t/log")
  findings=$(find "$out/$t" -maxdepth 1 -name 'crash-*' -o -maxdepth 1 -name 'leak-*' -o -maxdepth 1 -name 'timeout-*' -o -maxdepth 1 -name 'oom-*' | wc -l)
  echo "$t: ${runs:-?} runs, $findings finding(s)"
done
exit $status
