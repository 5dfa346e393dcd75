#!/usr/bin/env bash
# ./run.sh test [preset]   set up, build and run every test (preset: default, asan, tsan)
# ./run.sh demo            set up, build and run the sample host's tour
# ./run.sh fuzz [seconds]  build the fuzz targets and run each for that long (default 30)
set -euo pipefail
cd "$(dirname "$0")"

command="${1:-}"
preset="${2:-default}"

build() {
    bash scripts/install-deps.sh
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1"
}

case "$command" in
test)
    build "$preset"
    ctest --preset "$preset" -j "$(nproc)"
    ;;
demo)
    build default
    ./build/default/examples/qxhost/qxhost demo
    ;;
fuzz)
    build fuzz
    bash scripts/run-fuzz.sh "${2:-30}"
    ;;
*)
    echo "usage: $0 test [default|asan|tsan] | demo | fuzz [seconds]" >&2
    exit 2
    ;;
esac
