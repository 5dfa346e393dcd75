#!/usr/bin/env bash
# Runs every fuzz target of the fuzz build for the given seconds, all at once, each from its
# seed corpus in tests/fuzz/corpus/<name>; new inputs go to build/fuzz/corpus/<name>. Fails
# when any target reports a finding (saved under build/fuzz/findings/).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

out=build/fuzz
mkdir -p "$out/findings" "$out/logs"
pids=()
names=()
for target in "$out"/tests/fuzz/*_fuzz; do
    name="$(basename "$target" _fuzz)"
    mkdir -p "$out/corpus/$name" "tests/fuzz/corpus/$name"
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
        -artifact_prefix="$out/findings/$name-" "$out/corpus/$name" "tests/fuzz/corpus/$name" \
        >"$out/logs/$name.log" 2>&1 &
    pids+=("$!")
    names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
    if wait "${pids[$i]}"; then
        runs="$(awk '/stat::number_of_executed_units/ {print $2}' "$out/logs/${names[$i]}.log")"
        echo "fuzz ${names[$i]}: clean (${runs:-?} runs)"
    else
        failed=1
        echo "fuzz ${names[$i]}: FINDING" >&2
        grep -E "ERROR|SUMMARY|invariant|runtime error|Test unit written" "$out/logs/${names[$i]}.log" | head -n 20 >&2
    fi
done
exit "$failed"
