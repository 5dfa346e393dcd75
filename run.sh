#!/usr/bin/env bash
# ./run.sh test [preset]   set up, build and run every test (preset: default, asan, tsan)
# ./run.sh demo            set up, build and run the sample host's tour
# ./run.sh fuzz [seconds]  build the fuzz targets and run each for that long (default 30)
# QXVANNIC_JOBS caps the jobs of the build, the tests and the fuzzers (default: every core for
# the build and the fuzzers, the test preset's for the tests).
set -euo pipefail
cd "$(dirname "$0")"

command="${1:-}"
preset="${2:-default}"
test_jobs=()
[ -n "${QXVANNIC_JOBS:-}" ] && test_jobs=(-j "$QXVANNIC_JOBS")
source scripts/jobs.sh

build() {
    bash scripts/install-deps.sh
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$QXVANNIC_JOBS"
}

case "$command" in
test)
    build "$preset"
    ctest --preset "$preset" "${test_jobs[@]}"
    ;;
demo)
    build default
    ./build/default/examples/qxhost/qxhost demo
    ;;
fuzz)
    seconds="${2:-30}"
    if ! positive_number "$seconds"; then
        echo "$0 fuzz: seconds must be a positive whole number, not '$seconds'" >&2
        exit 2
    fi
    build fuzz
    bash scripts/run-fuzz.sh "$seconds"
    ;;
*)
    echo "usage: $0 test [default|asan|tsan] | demo | fuzz [seconds]" >&2
    exit 2
    ;;
esac
