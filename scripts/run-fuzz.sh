#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for the given seconds, QXVANNIC_JOBS of them at once
# (default: every core), each from its seed corpus in tests/fuzz/corpus/<name>; new inputs go
# to build/fuzz/corpus/<name>. Fails when any target reports a finding (saved under
# build/fuzz/findings/).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh
seconds="${1:-30}"

out=build/fuzz
mkdir -p "$out/findings" "$out/logs"
failed=0
# Waits for the oldest running target and reports it.
reap() {
    local name="${names[0]}"
    if wait "${pids[0]}"; then
        runs="$(awk '/stat::number_of_executed_units/ {print $2}' "$out/logs/$name.log")"
        echo "fuzz $name: clean (${runs:-?} runs)"
    else
        failed=1
        echo "fuzz $name: FINDING" >&2
        grep -E "ERROR|SUMMARY|invariant|runtime error|Test unit written" "$out/logs/$name.log" | head -n 20 >&2 || true
    fi
    pids=("${pids[@]:1}")
    names=("${names[@]:1}")
}

pids=()
names=()
for target in "$out"/tests/fuzz/*_fuzz; do
    name="$(basename "$target" _fuzz)"
    mkdir -p "$out/corpus/$name" "tests/fuzz/corpus/$name"
    [ "${#pids[@]}" -lt "$QXVANNIC_JOBS" ] || reap
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/findings/$name-" "$out/corpus/$name" "tests/fuzz/corpus/$name" \
        >"$out/logs/$name.log" 2>&1 &
    pids+=("$!")
    names+=("$name")
done
while [ "${#pids[@]}" -gt 0 ]; do reap; done
exit "$failed"
