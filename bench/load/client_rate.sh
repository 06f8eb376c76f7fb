#!/usr/bin/env bash
# Request rate of the outbound HTTP client against a local nginx, beside wrk against
# the same server in the same run. Both keep 32 requests in flight and POST the same
# small JSON body; nginx answers every request with a fixed small JSON body.
# Each round also measures, against the same server, our client with one request in
# flight, a bare Beast keep-alive loop with one and with 32 (what plain HTTP/1.1 costs
# with nothing of ours around it) and wrk through a second nginx doing proxy_pass
# (what a whole proxy in C costs per request: its inbound and its outbound side).
#
#   bench/load/client_rate.sh [build-dir] [seconds-per-run] [rounds]
#
# Needs a build with -DQUELLMIR_BUILD_BENCH=ON. Touches only 127.0.0.1.
set -euo pipefail

build=${1:-build/release}
secs=${2:-5}
rounds=${3:-3}
conns=32
bench="$build/bench/http_client_bench"
[[ -x "$bench" ]] || { echo "missing $bench (configure with -DQUELLMIR_BUILD_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d)
nginx_pid=""
proxy_pid=""
cleanup() {
  for p in $nginx_pid $proxy_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT

# A free loopback port, asked of the kernel.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
url="http://127.0.0.1:$port/v1/chat/completions"
answer='{"id":"chatcmpl-1","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello!"},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}}'
body='{"model":"gpt-4o-mini","messages":[{"role":"user","content":"Say hello."}],"stream":false}'

# One nginx with a single worker in the foreground; $1 names its files under $work, $2 is
# what goes inside its http block after the shared settings.
start_nginx() {
  mkdir -p "$work/$1"
  cat > "$work/$1.conf" <<CONF
worker_processes 1;
daemon off;
master_process off;
pid $work/$1.pid;
error_log $work/$1.error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/$1/body;
  proxy_temp_path $work/$1/proxy;
  fastcgi_temp_path $work/$1/fastcgi;
  uwsgi_temp_path $work/$1/uwsgi;
  scgi_temp_path $work/$1/scgi;
  keepalive_requests 1000000;
$2
}
CONF
  nginx -e "$work/$1.error.log" -p "$work" -c "$work/$1.conf" &
}

start_nginx answer "  server {
    listen 127.0.0.1:$port;
    location / {
      default_type application/json;
      return 200 '$answer';
    }
  }"
nginx_pid=$!

proxy_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
proxy_url="http://127.0.0.1:$proxy_port/v1/chat/completions"
start_nginx proxy "  upstream answer { server 127.0.0.1:$port; keepalive 256; }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass http://answer;
      proxy_http_version 1.1;
      proxy_set_header Connection \"\";
      proxy_buffering off;
    }
  }"
proxy_pid=$!
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }
clk_tck=$(getconf CLK_TCK)

# Waits (bounded) until the nginx named $1 answers at $2.
wait_up() {
  for _ in $(seq 1 100); do
    if curl -s -o /dev/null --max-time 1 "$2"; then break; fi
    sleep 0.05
  done
  curl -s -f -o /dev/null --max-time 1 "$2" || { echo "nginx ($1) did not come up" >&2; cat "$work/$1.error.log" >&2; exit 1; }
}
wait_up answer "$url"
wait_up proxy "$proxy_url"

cat > "$work/post.lua" <<LUA
wrk.method = "POST"
wrk.body = '$body'
wrk.headers["Content-Type"] = "application/json"
LUA

# The machine is shared, so wrk and the client run in turns and the ratio is taken
# per round; the median round is reported.
to_number() {  # Google Benchmark abbreviates rates (12.3k/s)
  python3 -c 'import sys; v=sys.argv[1]; m={"k":1e3,"M":1e6,"G":1e9}; print(float(v[:-1])*m[v[-1]] if v[-1] in m else float(v))' "$1"
}
# Runs the benchmark named $1 (with its argument, e.g. BM_ClientRate/32) once and prints
# its rate and its CPU per request.
bench_run() {
  local out
  out=$("$bench" --url="$url" --concurrency=$conns --benchmark_filter="^$1/" \
    --benchmark_min_time="$secs" --benchmark_format=console 2>/dev/null)
  awk -v n="$1/" 'index($1, n) == 1 {
    rate = ""; cpu = ""
    for (i = 1; i <= NF; i++) {
      if ($i ~ /^items_per_second=/) { rate = $i; sub(/^items_per_second=/, "", rate); sub(/\/s$/, "", rate) }
      if ($i ~ /^cpu_us_per_req=/) { cpu = $i; sub(/^cpu_us_per_req=/, "", cpu) }
    }
    print rate, cpu; exit }' <<<"$out"
}
ratios=()
beast_ratios=()
for round in $(seq 1 "$rounds"); do
  wrk_out=$(wrk -t1 -c$conns -d"${secs}s" -s "$work/post.lua" "$url")
  wrk_rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$wrk_out")
  read -r client_rate client_cpu < <(bench_run "BM_ClientRate/$conns")
  read -r client1_rate client1_cpu < <(bench_run "BM_ClientRate/1")
  read -r beast_rate beast_cpu < <(bench_run "BM_BareBeastRate/$conns")
  read -r beast1_rate beast1_cpu < <(bench_run "BM_BareBeastRate/1")
  client_n=$(to_number "$client_rate")
  client1_n=$(to_number "$client1_rate")
  beast_n=$(to_number "$beast_rate")
  beast1_n=$(to_number "$beast1_rate")
  ratio=$(python3 -c "print(f'{$client_n / $wrk_rps:.2f}')")
  beast_ratio=$(python3 -c "print(f'{$client_n / $beast_n:.2f}')")
  ratios+=("$ratio")
  beast_ratios+=("$beast_ratio")
  printf '== round %d: wrk -t1 -c%d %.0f req/s | client c=%d %.0f req/s (%s us CPU/request) | ratio %s\n' \
    "$round" "$conns" "$wrk_rps" "$conns" "$client_n" "$client_cpu" "$ratio"
  printf '   bare Beast keep-alive c=%d %.0f req/s (%s us CPU/request) | client/Beast %s\n' \
    "$conns" "$beast_n" "$beast_cpu" "$beast_ratio"
  printf '   client c=1 %.0f req/s (%s us CPU/request) | bare Beast c=1 %.0f req/s (%s us CPU/request)\n' \
    "$client1_n" "$client1_cpu" "$beast1_n" "$beast1_cpu"
  before=$(cpu_ticks "$proxy_pid")
  proxy_out=$(wrk -t1 -c$conns -d"${secs}s" -s "$work/post.lua" "$proxy_url")
  after=$(cpu_ticks "$proxy_pid")
  proxy_rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$proxy_out")
  proxy_n=$(awk '/ requests in / {print $1}' <<<"$proxy_out")
  proxy_cpu=$(awk -v t=$((after - before)) -v hz="$clk_tck" -v n="$proxy_n" 'BEGIN { printf "%.1f", (n > 0 ? t / hz * 1e6 / n : 0) }')
  printf '   nginx proxy_pass c=%d %.0f req/s (%s us CPU/request, both sides)\n' "$conns" "$proxy_rps" "$proxy_cpu"
done
median=$(printf '%s\n' "${ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "== median ratio client/wrk over $rounds rounds: $median"
beast_median=$(printf '%s\n' "${beast_ratios[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
echo "== median ratio client/bare Beast at c=$conns over $rounds rounds: $beast_median"

echo "== buffer held for a slowly pulled 8 MiB stream (in-process fake server)"
"$bench" --benchmark_filter='BM_SlowConsumerBuffer' --benchmark_counters_tabular=true
