#!/usr/bin/env bash
# ./run.sh test [preset]   set up, build and run every test (preset: default, asan, tsan)
# ./run.sh demo            set up, build and run the sample host's tour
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
*)
    echo "usage: $0 test [default|asan|tsan] | demo" >&2
    exit 2
    ;;
esac
