#!/usr/bin/env bash
# Load test of /health against nginx answering the same JSON, both on loopback and both
# with one worker per core; then the server's memory when idle and per idle keep-alive
# connection. TARGET=binary (default) runs the quellmir binary; TARGET=layer runs the
# inbound HTTP layer alone (bench/inbound_bench.cpp).
# Usage: bench/load/inbound.sh [BUILD_DIR]
#   environment: TARGET (binary), DURATION (10s), CONNECTIONS (64), WRK_THREADS (2),
#   ROUNDS (2), IDLE_CONNECTIONS (500)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/bench}
duration=${DURATION:-10s}
connections=${CONNECTIONS:-64}
wrk_threads=${WRK_THREADS:-2}
rounds=${ROUNDS:-2}
idle_connections=${IDLE_CONNECTIONS:-500}
target=${TARGET:-binary}

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "inbound.sh: $tool is missing (scripts/setup --bench)" >&2; exit 2; }
done
if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUELLMIR_BUILD_BENCH=ON \
    -DQUELLMIR_BUILD_TESTS=OFF >/dev/null
fi
if [[ $target == layer ]]; then
  cmake --build "$build" --target inbound_bench >/dev/null
  health_body='{"status":"ok"}'
else
  cmake --build "$build" --target quellmir >/dev/null
  health_body='{"service":"quellmir","status":"healthy","version":"0.1.0"}'
fi

source bench/load/common.sh
wait_ready() {
  for _ in $(seq 100); do
    curl -fsS -o /dev/null "http://127.0.0.1:$1/health" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "inbound.sh: nothing answers on port $1" >&2
  exit 1
}

nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes $(nproc);
pid $work/nginx.pid;
error_log $work/error.log;
daemon off;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  keepalive_requests 10000000;
  server {
    listen 127.0.0.1:$nginx_port;
    location = /health { default_type application/json; return 200 '$health_body'; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)

layer_port=$(free_port)
if [[ $target == layer ]]; then
  "$build/bench/inbound_bench" --serve "$layer_port" "$(nproc)" >"$work/layer.out" &
else
  # Upstream and local model point at loopback ports nothing listens on: /health needs neither.
  cat >"$work/quellmir.yaml" <<CONF
server:
  bind: "127.0.0.1:$layer_port"
  upstream-url: "http://127.0.0.1:9/v1"
llm:
  endpoint: "http://127.0.0.1:9/v1/chat/completions"
logging:
  level: "warn"
CONF
  "$build/src/quellmir" -c "$work/quellmir.yaml" >"$work/layer.out" &
fi
layer_pid=$!
pids+=("$layer_pid")

wait_ready "$nginx_port"
wait_ready "$layer_port"

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
idle_rss=$(rss_kib "$layer_pid")

# wrk's summary as "req/s p99_ms".
measure() {
  wrk -t"$wrk_threads" -c"$connections" -d"$duration" --latency "http://127.0.0.1:$1/health" |
    awk '
      function ms(v) {
        if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000;
        if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0;
        if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000;
        return v;
      }
      /^ +99%/ { p99 = ms($2) }
      /^Requests\/sec:/ { rps = $2 }
      /Non-2xx|Socket errors/ { print "inbound.sh: " $0 > "/dev/stderr" }
      END { printf "%s %s\n", rps, p99 }'
}

# Warm both up, then alternate so that load from elsewhere on the machine hits both alike.
wrk -t1 -c8 -d2s "http://127.0.0.1:$nginx_port/health" >/dev/null
wrk -t1 -c8 -d2s "http://127.0.0.1:$layer_port/health" >/dev/null
nginx_sum_rps=0; nginx_sum_p99=0; layer_sum_rps=0; layer_sum_p99=0
for round in $(seq "$rounds"); do
  read -r n_rps n_p99 < <(measure "$nginx_port")
  read -r l_rps l_p99 < <(measure "$layer_port")
  printf 'round %d: nginx %10.0f req/s p99 %7.2f ms | quellmir %10.0f req/s p99 %7.2f ms\n' \
    "$round" "$n_rps" "$n_p99" "$l_rps" "$l_p99"
  nginx_sum_rps=$(awk -v a="$nginx_sum_rps" -v b="$n_rps" 'BEGIN {print a + b}')
  nginx_sum_p99=$(awk -v a="$nginx_sum_p99" -v b="$n_p99" 'BEGIN {print a + b}')
  layer_sum_rps=$(awk -v a="$layer_sum_rps" -v b="$l_rps" 'BEGIN {print a + b}')
  layer_sum_p99=$(awk -v a="$layer_sum_p99" -v b="$l_p99" 'BEGIN {print a + b}')
done
awk -v nr="$nginx_sum_rps" -v np="$nginx_sum_p99" -v lr="$layer_sum_rps" -v lp="$layer_sum_p99" \
  -v k="$rounds" -v c="$connections" 'BEGIN {
    printf "mean over %d rounds, wrk -c%d: nginx %.0f req/s p99 %.2f ms; quellmir %.0f req/s p99 %.2f ms\n",
      k, c, nr / k, np / k, lr / k, lp / k
    printf "ratio quellmir/nginx: throughput %.2f, p99 %.2f\n", lr / nr, lp / np
  }'

# Memory: RSS at start-up (before any load), then per idle keep-alive connection.
after_load_rss=$(rss_kib "$layer_pid")
python3 - "$layer_port" "$idle_connections" "$layer_pid" "$after_load_rss" "$health_body" <<'PY'
import socket, sys
port, count, pid, base_kib = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
body = sys.argv[5].encode()
def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
request = b"GET /health HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n"
before = rss_kib()
held = []
for _ in range(count):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(request)
    got = b""
    while not got.endswith(body):
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("connection closed early")
        got += chunk
    held.append(s)
after = rss_kib()
print(f"RSS after load {base_kib} KiB; {count} idle keep-alive connections add "
      f"{after - before} KiB = {(after - before) * 1024 / count:.0f} bytes each")
PY
echo "RSS at start-up (idle, before any load): ${idle_rss} KiB"
