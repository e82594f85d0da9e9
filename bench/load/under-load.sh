#!/usr/bin/env bash
# Runs a command beside a CPU hog on every core, as a busy machine has them, and reports the load
# it met. The hogs are plain busy loops at the command's own priority, one per core; they are
# started here and stopped by their ids when the command ends, whatever its status.
#
#   bench/load/under-load.sh [--repeat N] -- command [args...]
#
# With --repeat the command runs N times; a line per run gives its status, time and the load
# average, and the last line the passes out of N. The exit status is the last run's.
set -uo pipefail

repeat=1
while (($#)); do
    case $1 in
        --repeat) repeat=$2; shift 2 ;;
        --) shift; break ;;
        *) echo "usage: under-load.sh [--repeat N] -- command [args...]" >&2; exit 2 ;;
    esac
done
(($#)) || { echo "under-load: no command given" >&2; exit 2; }

hogs=()
stop_hogs() {
    ((${#hogs[@]})) && kill "${hogs[@]}" 2>/dev/null
    wait "${hogs[@]}" 2>/dev/null
}
trap stop_hogs EXIT
for _ in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' &
    hogs+=($!)
done

load() { cut -d' ' -f1-3 /proc/loadavg; }
passes=0 status=0
for run in $(seq "$repeat"); do
    start=$(date +%s)
    "$@"
    status=$?
    ((status == 0)) && passes=$((passes + 1))
    printf 'under-load: run %d: status %d, %d s, load %s, %d hogs on %d cores\n' \
        "$run" "$status" "$(($(date +%s) - start))" "$(load)" "${#hogs[@]}" "$(nproc)" >&2
done
printf 'under-load: %d of %d runs passed\n' "$passes" "$repeat" >&2
exit "$status"
