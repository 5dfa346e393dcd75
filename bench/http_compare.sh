#!/usr/bin/env bash
# Transfer figures against the curl tool, then the scheduler's cost per task, then, against a
# local nginx: many small GETs side by side with `curl --parallel` (HTTP and HTTPS) and one
# 1 GiB download side by side with `curl -o`.
# Needs the default build, curl and nginx (installed with apt-get when missing); extra
# arguments go to the transfer benchmark. COMPARE_ONLY=1 runs the side-by-side parts alone.
set -euo pipefail
cd "$(dirname "$0")/.."
# BUILD names another build folder of the same targets (figures of an older version).
if [ -z "${BUILD:-}" ]; then
    BUILD=build/default
    cmake --preset default >/dev/null
    cmake --build --preset default --target qxhost http_transfer_bench http_scheduler_bench http_many_bench >/dev/null
fi
if [ "${COMPARE_ONLY:-0}" != 1 ]; then
    "$BUILD/bench/http_transfer_bench" "$@"
    "$BUILD/bench/http_scheduler_bench"
fi

if ! command -v nginx >/dev/null && [ ! -x /usr/sbin/nginx ]; then
    apt-get install -y -q nginx-light >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
REQUESTS=${REQUESTS:-2000}
ROUNDS=${ROUNDS:-5}
HTTP_PORT=${HTTP_PORT:-18480}
HTTPS_PORT=${HTTPS_PORT:-18443}

work=$(mktemp -d)
nginx_pid=
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
mkdir -p "$work/www" "$work/logs"
head -c 1024 /dev/zero | tr '\0' 's' >"$work/www/small"
truncate -s 1G "$work/www/big"
cat >"$work/nginx.conf" <<EOF
daemon off;
user root;
worker_processes 4;
error_log $work/logs/error.log;
pid $work/nginx.pid;
events { worker_connections 4096; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $work/tmp;
    server {
        listen 127.0.0.1:$HTTP_PORT;
        listen 127.0.0.1:$HTTPS_PORT ssl;
        ssl_certificate $work/cert.pem;
        ssl_certificate_key $work/key.pem;
        root $work/www;
    }
}
EOF
"$NGINX" -p "$work" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$HTTP_PORT/small" && break
    sleep 0.1
done

# Wall, user and system seconds of one run of a command, as "wall cpu".
measure() {
    local TIMEFORMAT='%3R %3U %3S' times
    times=$({ time "$@" >/dev/null 2>"$work/err"; } 2>&1) || {
        cat "$work/err" >&2
        return 1
    }
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<<"$times"
}

# Runs CURL_CMD and QX_CMD in turn ROUNDS times and prints LABEL with the median wall and CPU
# seconds of each and their ratios (library over curl).
compare() {
    local label=$1 mid=$(((ROUNDS + 1) / 2)) c=() q=()
    for _ in $(seq "$ROUNDS"); do
        c+=("$(measure "${CURL_CMD[@]}")")
        q+=("$(measure "${QX_CMD[@]}")")
    done
    column() { cut -d' ' -f"$1" | sort -n | sed -n "${mid}p"; }
    awk -v label="$label" -v cw="$(printf '%s\n' "${c[@]}" | column 1)" -v cc="$(printf '%s\n' "${c[@]}" | column 2)" \
        -v qw="$(printf '%s\n' "${q[@]}" | column 1)" -v qc="$(printf '%s\n' "${q[@]}" | column 2)" 'BEGIN {
        printf "%-11s %9.3f %9.3f  %9.3f %9.3f  %6.2f %6.2f\n", label, cw, cc, qw, qc,
               qw / (cw > 0 ? cw : 0.001), qc / (cc > 0 ? cc : 0.001) }'
}
HEADING=$(printf '%-11s %9s %9s  %9s %9s  %6s %6s' case curl_wall curl_cpu qx_wall qx_cpu wall_x cpu_x)

printf '\n%d GETs of 1 KB, N at once, median of %d alternating runs (seconds)\n%s\n' "$REQUESTS" "$ROUNDS" "$HEADING"
for scheme in http https; do
    port=$HTTP_PORT
    tls=()
    [ "$scheme" = https ] && port=$HTTPS_PORT && tls=(--cacert "$work/cert.pem")
    url="$scheme://127.0.0.1:$port/small"
    for i in $(seq 0 $((REQUESTS - 1))); do printf 'url = "%s?n=%d"\noutput = "/dev/null"\n' "$url" "$i"; done >"$work/urls"
    for n in 10 100 300; do
        CURL_CMD=(curl -s -f --parallel --parallel-max "$n" "${tls[@]}" -K "$work/urls")
        QX_CMD=("$BUILD/bench/http_many_bench" "$url" "$REQUESTS" "$n" ${tls[@]:+"$work/cert.pem"})
        compare "$scheme N=$n"
    done
done

printf '\nOne 1 GiB download into /dev/null, median of %d alternating runs (seconds)\n%s\n' "$ROUNDS" "$HEADING"
for scheme in http https; do
    port=$HTTP_PORT
    tls=()
    [ "$scheme" = https ] && port=$HTTPS_PORT && tls=(--cacert "$work/cert.pem")
    url="$scheme://127.0.0.1:$port/big"
    CURL_CMD=(curl -s -f "${tls[@]}" -o /dev/null "$url")
    QX_CMD=("$BUILD/examples/qxhost/qxhost" download "$url" /dev/null ${tls[@]:+--cafile "$work/cert.pem"})
    compare "$scheme 1GiB"
done
