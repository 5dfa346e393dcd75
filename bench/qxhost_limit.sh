#!/usr/bin/env bash
# How closely `qxhost download --limit` holds its limit: for each limit, a file of SECONDS times
# the limit (default 4) from a loopback server, and the rate reached. Needs the default build,
# curl and python3; QXHOST names another qxhost to measure.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-4}"
source scripts/jobs.sh
positive_number "$seconds" || { echo "usage: $0 [SECONDS]" >&2; exit 2; }
source bench/qxhost_common.sh
limits=(1024 4096 20000 100000 1000000)
for limit in "${limits[@]}"; do head -c $((limit * seconds)) /dev/zero >"$work/www/$limit"; done
serve_www 1024

for limit in "${limits[@]}"; do
    start="$(date +%s%N)"
    "$qxhost" download "$base/$limit" "$work/out.bin" --limit "$limit" 2>/dev/null
    end="$(date +%s%N)"
    rate=$((limit * seconds * 1000000000 / (end - start)))
    echo "limit $limit B/s: $rate B/s ($(python3 -c "print(f'{$rate / $limit:.2f}')") of the limit)"
done
