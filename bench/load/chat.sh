#!/usr/bin/env bash
# Load test of the chat-completion paths, in one run on loopback:
#   direct     wrk straight at a fake upstream (nginx answering a fixed completion, or a
#              fixed stream of 200 events when the authorization is "Bearer stream")
#   nginx      the same through nginx proxy_pass (keep-alive pool, HTTP/1.1, no buffering)
#   bypass     through quellmir with x-quellmir-bypass: true
#   pipeline   through quellmir without it (the fake local model answers a SIMPLE_CODE
#              verdict at once, so every request is classified, cut down and forwarded)
#   stream     through quellmir with "stream": true (relayed event stream)
#   stream-p   the same through a quellmir with routing.process-streams: true (each stream
#              classified by the fake local model, then relayed from the upstream)
#   hit        through quellmir with x-quellmir-cache: use, answered from the answer
#              cache (4 KB bodies only; one request stores the entry first)
#   responses  through quellmir's /v1/responses (the body relayed unparsed), answered with
#              a Responses JSON answer; responses-s the same streamed (200 delta events
#              and response.completed)
# for ~4 KB and ~200 KB request bodies at 1 and 64 connections, then the time to the
# first event of a stream, then quellmir's memory with many slow streams open at once.
# Latency added is p50 over the direct row of the same kind; ratios are against nginx
# measured in the same run.
#
# Usage: bench/load/chat.sh [BUILD_DIR]   (default build/release, Release build)
#   environment: DURATION (5s per cell), WRK_THREADS (1), TTFB_REQUESTS (200),
#   STREAMS (1000), SLOW_RATE (nginx limit_rate of the slow upstream, 512),
#   LOG_LEVEL (quellmir's log filter, info; its console output goes to /dev/null),
#   QUELLMIR (the binary to run, default BUILD_DIR/src/quellmir),
#   PARTS (which steps to run, default "load ttfb memory"; the targets are judged only
#   when all three run), SIZES (request bodies of the load step, default "4k 200k"),
#   CACHE_MEMORY_MB (quellmir's cache.memory-mb, 32; 0 serves every hit from the file),
#   CONNS (the connection counts of the load step, default "1 64")
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/load
build=${1:-build/release}
duration=${DURATION:-5s}
wrk_threads=${WRK_THREADS:-1}
ttfb_requests=${TTFB_REQUESTS:-200}
stream_count=${STREAMS:-1000}
slow_rate=${SLOW_RATE:-512}
log_level=${LOG_LEVEL:-info}
parts=" ${PARTS:-load ttfb memory} "
sizes=${SIZES:-4k 200k}
conn_counts=${CONNS:-1 64}
cache_memory_mb=${CACHE_MEMORY_MB:-32}
has() { [[ $parts == *" $1 "* ]]; }

for tool in wrk nginx python3 curl; do
  command -v "$tool" >/dev/null || { echo "chat.sh: $tool is missing (scripts/setup --bench)" >&2; exit 2; }
done
quellmir=${QUELLMIR:-$build/src/quellmir}
if [[ ! -x $quellmir ]]; then
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$build" --target quellmir >/dev/null
fi

# Every stream holds a client socket and an upstream socket in quellmir, and two in nginx.
need_fds=$((stream_count * 2 + 256))
soft=$(ulimit -Sn)
if [[ $soft != unlimited && $soft -lt $need_fds ]]; then
  ulimit -Sn "$need_fds" 2>/dev/null || ulimit -Sn "$(ulimit -Hn)" 2>/dev/null || true
fi

source bench/load/common.sh
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
clk_tck=$(getconf CLK_TCK)
cpu_ticks() {  # user + system time of the given processes (all their threads), in ticks
  local total=0 p
  for p in "$@"; do
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$p/stat")))
  done
  echo "$total"
}

chmod 755 "$work"  # nginx's workers may run as another user
python3 $here/chat_tools.py fixtures "$work/fx"
fx=$work/fx

nginx_common() {  # $1: name, $2: worker processes
  cat <<CONF
worker_processes $2;
worker_rlimit_nofile $((need_fds * 2));
pid $work/$1.pid;
error_log $work/$1.error.log warn;
daemon off;
events { worker_connections $((need_fds * 2)); }
CONF
}
nginx_temp() {  # $1: name
  cat <<CONF
  access_log off;
  client_body_temp_path $work/$1-tmp/body;
  proxy_temp_path $work/$1-tmp/proxy;
  fastcgi_temp_path $work/$1-tmp/fastcgi;
  uwsgi_temp_path $work/$1-tmp/uwsgi;
  scgi_temp_path $work/$1-tmp/scgi;
  keepalive_requests 10000000;
  keepalive_timeout 120s;
  client_max_body_size 4m;
  client_body_buffer_size 512k;
CONF
}

# The fake upstream (and the fake local model, and a slow streaming upstream for the
# memory test), one worker.
up_port=$(free_port)
slow_port=$(free_port)
{
  nginx_common upstream 1
  echo "http {"
  nginx_temp upstream
  cat <<CONF
  server {
    listen 127.0.0.1:$up_port;
    location = /v1/chat/completions {
      if (\$http_authorization = "Bearer stream") { rewrite ^ /sse.body last; }
      default_type application/json;
      include $fx/answer.conf;
    }
    # The static module refuses POST; the 405 turns into the file, sent with status 200.
    location = /sse.body { internal; root $fx; default_type text/event-stream;
                      error_page 405 =200 \$uri; }
    location = /local/v1/chat/completions { default_type application/json; include $fx/verdict.conf; }
    location = /v1/responses {
      if (\$http_authorization = "Bearer stream") { rewrite ^ /resp_sse.body last; }
      default_type application/json;
      include $fx/response.conf;
    }
    location = /resp_sse.body { internal; root $fx; default_type text/event-stream;
                      error_page 405 =200 \$uri; }
  }
  server {
    listen 127.0.0.1:$slow_port backlog=4096;
    location / { rewrite ^ /sse.body last; }
    location = /sse.body { internal; root $fx; default_type text/event-stream;
                      error_page 405 =200 \$uri; limit_rate $slow_rate; }
  }
}
CONF
} >"$work/upstream.conf"
mkdir -p "$work/upstream-tmp"
nginx -e "$work/upstream.error.log" -p "$work" -c "$work/upstream.conf" &
up_master=$!
pids+=("$up_master")

# nginx as the reference relay, one worker per core like quellmir's threads.
proxy_port=$(free_port)
{
  nginx_common proxy "$(nproc)"
  echo "http {"
  nginx_temp proxy
  cat <<CONF
  upstream fake { server 127.0.0.1:$up_port; keepalive 256; }
  server {
    listen 127.0.0.1:$proxy_port;
    location / {
      proxy_pass http://fake;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
    }
  }
}
CONF
} >"$work/proxy.conf"
mkdir -p "$work/proxy-tmp"
nginx -e "$work/proxy.error.log" -p "$work" -c "$work/proxy.conf" &
proxy_master=$!
pids+=("$proxy_master")

start_quellmir() {  # $1: name, $2: port, $3: upstream port, $4: process-streams (false); sets quellmir_pid
  cat >"$work/$1.yaml" <<CONF
server:
  bind: "127.0.0.1:$2"
  upstream-url: "http://127.0.0.1:$3/v1"
  upstream-timeout-secs: 300
llm:
  endpoint: "http://127.0.0.1:$up_port/local/v1/chat/completions"
  model: "bench-local"
routing:
  process-streams: ${4:-false}
cache:
  cache-dir: "$work/$1-cache"
  memory-mb: $cache_memory_mb
logging:
  level: "$log_level"
CONF
  "$quellmir" -c "$work/$1.yaml" >/dev/null 2>"$work/$1.err" &
  quellmir_pid=$!
  pids+=("$quellmir_pid")
}
q_port=$(free_port)
start_quellmir main "$q_port" "$up_port"
main_pid=$quellmir_pid
qp_port=$(free_port)
start_quellmir piped "$qp_port" "$up_port" true
piped_pid=$quellmir_pid

wait_port "$up_port"
wait_port "$proxy_port"
wait_port "$q_port"
wait_port "$qp_port"

direct_url=http://127.0.0.1:$up_port/v1/chat/completions
nginx_url=http://127.0.0.1:$proxy_port/v1/chat/completions
q_url=http://127.0.0.1:$q_port/v1/chat/completions
q_resp_url=http://127.0.0.1:$q_port/v1/responses
qp_url=http://127.0.0.1:$qp_port/v1/chat/completions

# Each path answers what it should before anything is timed.
tools=$here/chat_tools.py
for size in 4k 200k; do
  python3 $tools check "$direct_url" "$fx/req_$size.json" json
  python3 $tools check "$nginx_url" "$fx/req_$size.json" json
  python3 $tools check "$q_url" "$fx/req_$size.json" json x-quellmir-bypass:true
  python3 $tools check "$q_url" "$fx/req_$size.json" json
  python3 $tools check "$direct_url" "$fx/req_${size}_stream.json" sse "authorization:Bearer stream"
  python3 $tools check "$nginx_url" "$fx/req_${size}_stream.json" sse "authorization:Bearer stream"
  python3 $tools check "$q_url" "$fx/req_${size}_stream.json" sse "authorization:Bearer stream"
  python3 $tools check "$qp_url" "$fx/req_${size}_stream.json" sse "authorization:Bearer stream"
  python3 $tools check "$q_resp_url" "$fx/req_$size.json" rjson
  python3 $tools check "$q_resp_url" "$fx/req_${size}_stream.json" rsse "authorization:Bearer stream"
done
stats=$(curl -fsS --max-time 5 "http://127.0.0.1:$q_port/stats")
python3 - "$stats" <<'PY'
import json, sys
remote = json.loads(sys.argv[1])["remote"]
# The two pipeline requests were classified SIMPLE_CODE and so forwarded upstream; the
# two non-streamed Responses requests count there too.
if remote["requests"] != 4:
    sys.exit(f"chat.sh: the pipeline path did not forward upstream: {remote}")
PY
up_worker=""
proxy_workers=()
for _ in $(seq 100); do
  up_worker=$(pgrep -P "$up_master" | head -n1 || true)
  mapfile -t proxy_workers < <(pgrep -P "$proxy_master")
  [[ -n $up_worker ]] && ((${#proxy_workers[@]} >= $(nproc))) && break
  sleep 0.1
done

# wrk's summary as "req/s p50_ms p99_ms MB/s requests".
measure() {  # $1: url, $2: connections, $3: body file; CHAT_BYPASS / CHAT_AUTH from the caller
  local threads=$wrk_threads
  ((threads > $2)) && threads=$2
  CHAT_BODY=$3 wrk -t"$threads" -c"$2" -d"$duration" --latency -s $here/chat.lua "$1" |
    awk '
      function ms(v) {
        if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000;
        if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0;
        if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000;
        return v;
      }
      function mb(v) {
        if (v ~ /GB$/) return substr(v, 1, length(v) - 2) * 1024;
        if (v ~ /MB$/) return substr(v, 1, length(v) - 2) + 0;
        if (v ~ /KB$/) return substr(v, 1, length(v) - 2) / 1024;
        return substr(v, 1, length(v) - 1) / 1048576;
      }
      /^ +50%/ { p50 = ms($2) }
      /^ +99%/ { p99 = ms($2) }
      /^Requests\/sec:/ { rps = $2 }
      / requests in / { total = $1 }
      /^Transfer\/sec:/ { xfer = mb($2) }
      /Non-2xx|Socket errors/ { print "chat.sh: " $0 > "/dev/stderr" }
      END { printf "%s %s %s %s %s\n", rps, p50, p99, xfer, total }'
}

# Warm every path up.
for url in "$direct_url" "$nginx_url" "$q_url"; do
  CHAT_BODY=$fx/req_4k.json CHAT_BYPASS=true wrk -t1 -c8 -d1s -s $here/chat.lua "$url" >/dev/null
done
CHAT_BODY=$fx/req_4k.json wrk -t1 -c8 -d1s -s $here/chat.lua "$q_url" >/dev/null

declare -A rps p50 p99 xfer cpu
rows=()
run_cell() {  # $1: row name, $2: size, $3: conns, $4: url, $5: body, $6: bypass, $7: auth,
              # $8...: processes whose CPU time is charged to the cell
  local key="$1/$2/$3" r total before after
  before=$(cpu_ticks "${@:8}")
  r=$(CHAT_BYPASS=$6 CHAT_AUTH=$7 measure "$4" "$3" "$5")
  after=$(cpu_ticks "${@:8}")
  read -r "rps[$key]" "p50[$key]" "p99[$key]" "xfer[$key]" total <<<"$r"
  cpu[$key]=$(awk -v t="$((after - before))" -v hz="$clk_tck" -v n="$total" \
    'BEGIN { printf "%.0f", (n > 0 ? t / hz * 1e6 / n : 0) }')
  rows+=("$key")
  printf '  %-11s %4s c=%-2s %9.0f req/s  p50 %8.3f ms  p99 %8.3f ms  %5s us CPU/req\n' "$1" "$2" "$3" \
    "${rps[$key]}" "${p50[$key]}" "${p99[$key]}" "${cpu[$key]}" >&2
}

if has load; then
echo "== wrk, $duration per cell, quellmir log level $log_level ($(nproc) cores)" >&2
for size in $sizes; do
  for conns in $conn_counts; do
    body=$fx/req_$size.json
    sbody=$fx/req_${size}_stream.json
    # The cells of one comparison run back to back, so load from elsewhere hits them alike.
    run_cell direct "$size" "$conns" "$direct_url" "$body" false "" "$up_worker"
    run_cell nginx "$size" "$conns" "$nginx_url" "$body" false "" "${proxy_workers[@]}"
    run_cell bypass "$size" "$conns" "$q_url" "$body" true "" "$main_pid"
    run_cell pipeline "$size" "$conns" "$q_url" "$body" false "" "$main_pid"
    if [[ $size == 4k ]]; then
      curl -fsS --max-time 5 -o /dev/null -H 'content-type: application/json' -H 'x-quellmir-cache: use' \
        --data-binary "@$body" "$q_url"
      CHAT_CACHE=use run_cell hit "$size" "$conns" "$q_url" "$body" false "" "$main_pid"
    fi
    run_cell direct-s "$size" "$conns" "$direct_url" "$sbody" false "Bearer stream" "$up_worker"
    run_cell nginx-s "$size" "$conns" "$nginx_url" "$sbody" false "Bearer stream" "${proxy_workers[@]}"
    run_cell stream "$size" "$conns" "$q_url" "$sbody" false "Bearer stream" "$main_pid"
    run_cell stream-p "$size" "$conns" "$qp_url" "$sbody" false "Bearer stream" "$piped_pid"
    run_cell responses "$size" "$conns" "$q_resp_url" "$body" false "" "$main_pid"
    run_cell responses-s "$size" "$conns" "$q_resp_url" "$sbody" false "Bearer stream" "$main_pid"
  done
done
fi

if has ttfb; then
# Time to the first event, one connection, requests one after another.
echo "== time to first event ($ttfb_requests sequential streamed requests, 4 KB body)" >&2
declare -A ttfb50 ttfb99 ttfb_total
for target in direct nginx quellmir quellmir-p; do
  case $target in
    direct) url=$direct_url ;;
    nginx) url=$nginx_url ;;
    quellmir) url=$q_url ;;
    quellmir-p) url=$qp_url ;;
  esac
  read -r "ttfb50[$target]" "ttfb99[$target]" "ttfb_total[$target]" < <(
    python3 $tools ttfb "$url" "$fx/req_4k_stream.json" "$ttfb_requests" "authorization:Bearer stream")
done
fi

if has memory; then
# Memory with many slow streams open at once, on a fresh quellmir whose upstream sends
# the event stream at SLOW_RATE bytes per second.
slow_q_port=$(free_port)
start_quellmir slow "$slow_q_port" "$slow_port"
slow_pid=$quellmir_pid
wait_port "$slow_q_port"
wait_port "$slow_port"
python3 $tools streams "$slow_q_port" "$fx/req_4k_stream.json" 10 "$slow_pid" 20 >/dev/null
idle_rss=$(rss_kib "$slow_pid")
read -r streams_rss streams_open < <(
  python3 $tools streams "$slow_q_port" "$fx/req_4k_stream.json" "$stream_count" "$slow_pid" 30)

fi
# The report.
f() { awk -v v="$1" 'BEGIN { printf "%.0f", v }'; }
f2() { awk -v v="$1" 'BEGIN { printf "%.2f", v }'; }
f3() { awk -v v="$1" 'BEGIN { printf "%.3f", v }'; }
sub() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a - b }'; }
div() { awk -v a="$1" -v b="$2" 'BEGIN { if (b == 0) print "n/a"; else printf "%.2f", a / b }'; }

if has load; then
if [[ -n ${rps[hit/4k/64]:-} ]]; then
  echo
  added_h=$(sub "${p50[hit/4k/1]}" "${p50[direct/4k/1]}")
  added_n=$(sub "${p50[nginx/4k/1]}" "${p50[direct/4k/1]}")
  echo "- hit 4k 64 conns throughput $(div "${rps[hit/4k/64]}" "${rps[bypass/4k/64]}") x bypass (target >= 1.5)," \
    "$(div "${rps[hit/4k/64]}" "${rps[nginx/4k/64]}") x nginx (target >= 1.0)"
  echo "- hit 4k 1 conn added p50 $added_h ms vs nginx $added_n ms (target <= nginx)"
fi
echo
echo "| path | body | conns | req/s | p50 ms | p99 ms | added p50 ms | vs nginx req/s | CPU us/req |"
echo "|---|---|---|---|---|---|---|---|---|"
for key in "${rows[@]}"; do
  IFS=/ read -r name size conns <<<"$key"
  case $name in
    direct | nginx | bypass | pipeline | responses | hit) base="direct/$size/$conns"; ref="nginx/$size/$conns" ;;
    *) base="direct-s/$size/$conns"; ref="nginx-s/$size/$conns" ;;
  esac
  if [[ $name == direct* ]]; then added="-"; else added=$(sub "${p50[$key]}" "${p50[$base]}"); fi
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$size" "$conns" "$(f "${rps[$key]}")" \
    "$(f3 "${p50[$key]}")" "$(f3 "${p99[$key]}")" "$added" "$(div "${rps[$key]}" "${rps[$ref]}")" "${cpu[$key]}"
done
fi
if has ttfb; then
echo
echo "| streamed, 1 conn, sequential | first event p50 ms | first event p99 ms | whole answer p50 ms | added first event p50 ms |"
echo "|---|---|---|---|---|"
for target in direct nginx quellmir quellmir-p; do
  if [[ $target == direct ]]; then added="-"; else added=$(sub "${ttfb50[$target]}" "${ttfb50[direct]}"); fi
  printf '| %s | %s | %s | %s | %s |\n' "$target" "${ttfb50[$target]}" "${ttfb99[$target]}" \
    "${ttfb_total[$target]}" "$added"
done
fi
if has memory; then
echo
per_stream=$(awk -v a="$streams_rss" -v b="$idle_rss" -v n="$streams_open" 'BEGIN { printf "%.1f", (a - b) / n }')
echo "Memory: quellmir RSS idle ${idle_rss} KiB; with ${streams_open} streams open ${streams_rss} KiB;" \
  "${per_stream} KiB per stream. ulimit -n $(ulimit -Sn); quellmir sets no limit on inbound" \
  "connections; its outbound pool caches up to 256 idle connections; request bodies up to 2 MiB."

fi
if has load && has ttfb && has memory; then
# The targets, each judged on this run's figures.
echo
verdict() { awk -v v="$1" -v t="$2" -v le="$3" 'BEGIN { ok = le ? v <= t : v >= t; print ok ? "met" : "MISSED" }'; }
k() { echo "$1/$2/$3"; }
added_b=$(sub "${p50[$(k bypass 4k 1)]}" "${p50[$(k direct 4k 1)]}")
added_n=$(sub "${p50[$(k nginx 4k 1)]}" "${p50[$(k direct 4k 1)]}")
r=$(div "$added_b" "$added_n")
echo "- bypass 4k 1 conn added latency $added_b ms vs nginx $added_n ms (ratio $r, target <= 1.0): $(verdict "$added_b" "$added_n" 1)"
r=$(div "${rps[$(k bypass 4k 64)]}" "${rps[$(k nginx 4k 64)]}")
echo "- bypass 4k 64 conns throughput $r x nginx (target >= 0.9): $(verdict "$r" 0.9 0)"
r=$(div "${rps[$(k bypass 200k 64)]}" "${rps[$(k nginx 200k 64)]}")
echo "- bypass 200k 64 conns throughput $r x nginx (target >= 0.7): $(verdict "$r" 0.7 0)"
added_q=$(sub "${ttfb50[quellmir]}" "${ttfb50[direct]}")
added_n=$(sub "${ttfb50[nginx]}" "${ttfb50[direct]}")
echo "- stream first event added $added_q ms vs nginx $added_n ms (target <= nginx): $(verdict "$added_q" "$added_n" 1)"
for size in 4k 200k; do
  r=$(div "${rps[$(k stream $size 64)]}" "${rps[$(k nginx-s $size 64)]}")
  echo "- stream relay $size 64 conns throughput $r x nginx (target >= 0.9): $(verdict "$r" 0.9 0)"
done
for size in 4k 200k; do
  for conns in 1 64; do
    r=$(div "${rps[$(k pipeline $size $conns)]}" "${rps[$(k bypass $size $conns)]}")
    echo "- pipeline $size $conns conns throughput $r x bypass (target >= 0.45): $(verdict "$r" 0.45 0)"
  done
done
for size in 4k 200k; do
  for conns in 1 64; do
    r=$(div "${rps[$(k stream-p $size $conns)]}" "${rps[$(k stream $size $conns)]}")
    echo "- stream-p $size $conns conns throughput $r x stream (target >= 0.45): $(verdict "$r" 0.45 0)"
  done
done
echo "- stream-p first event p50 ${ttfb50[quellmir-p]} ms vs stream ${ttfb50[quellmir]} ms (for information)"
for size in 4k 200k; do
  for conns in 1 64; do
    r=$(div "${rps[$(k responses $size $conns)]}" "${rps[$(k bypass $size $conns)]}")
    echo "- responses $size $conns conns throughput $r x bypass (target >= 1.0): $(verdict "$r" 1.0 0)"
    r=$(div "${rps[$(k responses-s $size $conns)]}" "${rps[$(k bypass $size $conns)]}")
    echo "- responses-s $size $conns conns throughput $r x bypass (target >= 1.0), $(div "${rps[$(k responses-s $size $conns)]}" "${rps[$(k stream $size $conns)]}") x stream: $(verdict "$r" 1.0 0)"
  done
done
for size in 4k 200k; do
  for conns in 1 64; do
    echo "- CPU per request at $size $conns conns: bypass $(div "${cpu[$(k bypass $size $conns)]}" "${cpu[$(k nginx $size $conns)]}") x nginx," \
      "stream $(div "${cpu[$(k stream $size $conns)]}" "${cpu[$(k nginx-s $size $conns)]}") x nginx (for information)"
  done
done
echo "- RSS per stream at $streams_open streams $per_stream KiB (target <= 32): $(verdict "$per_stream" 32 1)"

fi