#!/usr/bin/env bash
# Installs the default build into a temporary prefix, then builds the minimal host in
# examples/consumer against it twice (CMake package, pkg-config) and runs both; every installed
# header must also compile on its own.
set -euo pipefail
cd "$(dirname "$0")/.."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install build/default --prefix "$prefix" >/dev/null

lib="$(find "$prefix" -name 'libqxvannic.so.*.*' | head -n 1)"
soname="$(objdump -p "$lib" | awk '/SONAME/ {print $2}')"
[ "$soname" = "libqxvannic.so.1" ] || { echo "unexpected soname: $soname" >&2; exit 1; }
libdir="$(dirname "$lib")"

echo "== CMake package"
cmake -S examples/consumer -B "$work/cmake" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/cmake/consumer"

echo "== pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 examples/consumer/main.cpp -o "$work/consumer-pc" $(pkg-config --cflags --libs qxvannic)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc"

echo "== every installed header compiles alone"
includedir="$(pkg-config --variable=includedir qxvannic)"
count=0
while IFS= read -r header; do
    echo "#include \"${header#"$includedir"/}\"" |
        g++ -std=c++17 -fsyntax-only $(pkg-config --cflags qxvannic) -x c++ - ||
        { echo "does not compile alone: $header" >&2; exit 1; }
    count=$((count + 1))
done < <(find "$includedir" -name '*.h' | sort)
echo "$count headers"
