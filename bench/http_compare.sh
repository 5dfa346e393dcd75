#!/usr/bin/env bash
# Transfer figures against the curl tool, then the scheduler's cost per task.
# Needs the default build and curl; extra arguments go to the transfer benchmark.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --preset default >/dev/null
cmake --build --preset default --target qxhost http_transfer_bench http_scheduler_bench >/dev/null
build/default/bench/http_transfer_bench "$@"
build/default/bench/http_scheduler_bench
