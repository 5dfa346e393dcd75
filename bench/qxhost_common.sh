# Sourced by the qxhost benches, after scripts/jobs.sh: builds qxhost ($qxhost, or $QXHOST when set), makes $work with
# $work/www (removed at exit), and serve_www starts a loopback server over $work/www at $base.
cmake --preset default >/dev/null
cmake --build --preset default --target qxhost >/dev/null
qxhost="${QXHOST:-$PWD/build/default/examples/qxhost/qxhost}"

work="$(mktemp -d)"
server=""
cleanup() {
    if [ -n "$server" ]; then kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
mkdir "$work/www"
export QXHOST_LOG="$work/qxhost.log"

serve_www() {
    local port
    port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
    python3 -m http.server --bind 127.0.0.1 --directory "$work/www" "$port" >/dev/null 2>&1 &
    server=$!
    base="http://127.0.0.1:$port"
    for _ in $(seq 50); do curl -sf -o /dev/null "$base/$1" && return; sleep 0.1; done
}
