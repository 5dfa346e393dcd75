#!/usr/bin/env bash
# Builds the minimal host in examples/consumer with the library as a sub-project, twice: from
# this source folder (add_subdirectory) and fetched from this repository's HEAD over file://
# (FetchContent); runs both, and checks that neither built the tests, benchmarks or qxhost.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/jobs.sh

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

check() {
    local name="$1"
    shift
    echo "== $name"
    cmake -S examples/consumer -B "$work/$name" -G Ninja "$@" >/dev/null
    cmake --build "$work/$name" -j "$QXVANNIC_JOBS" >/dev/null
    "$work/$name/consumer"
    local extra
    extra="$(cmake --build "$work/$name" --target help | grep -E '^(qxhost|http_tests|.*_bench|qx_test_support):' || true)"
    [ -z "$extra" ] || { echo "a sub-project build has targets of its own: $extra" >&2; exit 1; }
}

check add_subdirectory -DQXVANNIC_SOURCE_DIR="$PWD"
check FetchContent -DQXVANNIC_GIT_REPOSITORY="file://$PWD" -DQXVANNIC_GIT_TAG="$(git rev-parse HEAD)"
