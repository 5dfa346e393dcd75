#!/usr/bin/env bash
# The whole-process cost of `qxhost get` and `qxhost download` against the curl tool, side by
# side, on a loopback server: RUNS runs of each (default 200). Uses hyperfine when it is
# installed, else a timed loop. Needs the default build, curl and python3.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-200}"
source scripts/jobs.sh
positive_number "$runs" || { echo "usage: $0 [RUNS]" >&2; exit 2; }
source bench/qxhost_common.sh
printf '0123456789abcdef' >"$work/www/small"
head -c 1048576 /dev/zero >"$work/www/mib"
serve_www small

pairs=(
    "qxhost get 16 B|$qxhost get $base/small"
    "curl 16 B|curl -s $base/small"
    "qxhost download 1 MiB|$qxhost download $base/mib $work/out.bin"
    "curl 1 MiB|curl -s -o $work/out.bin $base/mib"
)

if command -v hyperfine >/dev/null; then
    args=()
    for pair in "${pairs[@]}"; do args+=(-n "${pair%%|*}" "${pair#*|}"); done
    hyperfine -N --warmup 5 --runs "$runs" --output=null "${args[@]}"
else
    for pair in "${pairs[@]}"; do
        start="$(date +%s%N)"
        for _ in $(seq "$runs"); do ${pair#*|} >/dev/null 2>&1; done
        end="$(date +%s%N)"
        echo "${pair%%|*}: $(((end - start) / runs / 1000)) us per run"
    done
fi
