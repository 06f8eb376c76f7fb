#!/usr/bin/env bash
# Does one large image hold up other connections? On loopback, in one run:
#   quiet   CONNS connections send ~4 KB chat requests, each waiting PACE_MS after every
#           answer (a fixed offered load, well under what the machine can serve), for
#           DURATION; wrk measures their p99
#   image   the same while one more connection sends a ~5 MB PNG screenshot (3840x2160,
#           text, flat colours and a photo panel) as a base64 data: URL, again and again
# The two alternate ROUNDS times so load from elsewhere on the machine hits both alike;
# the verdict compares the median p99 of each kind (target: image - quiet <= 5 ms).
# Both kinds go through the pipeline (classified by the fake local model, compressed,
# the image scaled to image-pipeline.max-dimension) to the fake upstream of the tests,
# with the image cache off so that every image request decodes and encodes again.
#
# Usage: bench/load/image_p99.sh [BUILD_DIR]   (default build/release, Release build)
#   environment: DURATION (8s), ROUNDS (3), CONNS (16), PACE_MS (20), QUELLMIR (the binary,
#   default BUILD_DIR/src/quellmir), IMAGE (a PNG to send instead of the generated one)
set -euo pipefail
cd "$(dirname "$0")/../.."
here=bench/load
build=${1:-build/release}
duration=${DURATION:-8s}
rounds=${ROUNDS:-3}
conns=${CONNS:-16}
pace_ms=${PACE_MS:-20}
quellmir=${QUELLMIR:-$build/src/quellmir}
fake=$build/tests/support/fake_openai

for tool in wrk python3 curl convert; do
  command -v "$tool" >/dev/null || { echo "image_p99.sh: $tool is missing (scripts/setup --bench)" >&2; exit 2; }
done
for bin in "$quellmir" "$fake"; do
  [[ -x $bin ]] || { echo "image_p99.sh: $bin is missing (build with -DQUELLMIR_BUILD_TESTS=ON)" >&2; exit 2; }
done

source bench/load/common.sh

tools=$here/chat_tools.py
python3 $tools fixtures "$work/fx"
image=${IMAGE:-}
if [[ -z $image ]]; then
  image=$work/screenshot.png
  MAGICK_THREAD_LIMIT=1 convert -size 3840x2160 xc:white \
    -fill '#3366cc' -draw 'rectangle 0,0 3840,180' -fill '#eeeeee' -draw 'rectangle 0,180 768,2160' \
    \( -size 64x40 xc: +noise Random -resize 1200x700! -attenuate 0.4 +noise Gaussian \) \
    -geometry +1000+400 -composite -fill black -font DejaVu-Sans -pointsize 40 \
    -annotate +1000+1600 "error: expected ';' before '}' token in parser.cpp line 101" \
    -annotate +1000+1700 "error: expected ';' before '}' token in parser.cpp line 102" "png:$image"
fi
python3 $tools image_request "$image" image/png "$work/image.json"

up_port=$(free_port)
local_port=$(free_port)
"$fake" --port "$up_port" --mode completion >/dev/null &
pids+=($!)
"$fake" --port "$local_port" --mode verdict >/dev/null &
pids+=($!)

q_port=$(free_port)
cat >"$work/quellmir.yaml" <<CONF
server:
  bind: "127.0.0.1:$q_port"
  upstream-url: "http://127.0.0.1:$up_port/v1"
  upstream-timeout-secs: 300
  metrics: true
llm:
  endpoint: "http://127.0.0.1:$local_port/v1/chat/completions"
  model: "bench-local"
cache:
  cache-dir: "$work/cache"
  image-hash-cache: false
logging:
  level: "warn"
CONF
"$quellmir" -c "$work/quellmir.yaml" >/dev/null 2>"$work/quellmir.err" &
q_pid=$!
pids+=("$q_pid")
wait_port "$up_port"
wait_port "$local_port"
wait_port "$q_port"
url=http://127.0.0.1:$q_port/v1/chat/completions

# The image request is served and its image really scaled before anything is timed.
python3 $tools repeat "$url" "$work/image.json" 0 >/dev/null
resized=$(curl -fsS --max-time 5 "http://127.0.0.1:$q_port/metrics" |
  awk '/^quellmir_images_total\{outcome="resized"\}/ { print $2 }')
if [[ ${resized:-0} == 0 ]]; then
  echo "image_p99.sh: the image was not scaled (quellmir_images_total resized: ${resized:-none})" >&2
  exit 1
fi
CHAT_BODY=$work/fx/req_4k.json wrk -t1 -c"$conns" -d1s -s $here/chat.lua "$url" >/dev/null

p99() {  # wrk's p99 in ms, paced 4 KB requests
  CHAT_BODY=$work/fx/req_4k.json CHAT_DELAY_MS=$pace_ms wrk -t1 -c"$conns" -d"$duration" --latency \
    -s $here/chat.lua "$url" |
    awk '
      function ms(v) {
        if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000;
        if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0;
        if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000;
        return v;
      }
      /^ +50%/ { p50 = ms($2) }
      /^ +99%/ { p99 = ms($2) }
      / requests in / { total = $1 }
      /Non-2xx|Socket errors/ { print "image_p99.sh: " $0 > "/dev/stderr" }
      END { printf "%s %s %s\n", p50, p99, total }'
}

secs=${duration%s}
echo "== $conns connections of 4 KB requests, each every ${pace_ms} ms after its answer, $duration per cell;" \
  "image: $(stat -c %s "$image") bytes of PNG, $(stat -c %s "$work/image.json") bytes of request ($(nproc) cores)" >&2
quiet=()
busy=()
for r in $(seq "$rounds"); do
  read -r q50 q99 qn < <(p99)
  # The image sender runs a little longer than wrk so that it covers the whole cell.
  python3 $tools repeat "$url" "$work/image.json" "$((secs + 1))" >"$work/images.$r" &
  sender=$!
  pids+=("$sender")
  sleep 0.5
  read -r b50 b99 bn < <(p99)
  wait "$sender"
  read -r icount i50 imax <"$work/images.$r"
  quiet+=("$q99")
  busy+=("$b99")
  printf '  round %s: quiet p50 %7.3f p99 %7.3f ms (%s req) | image p50 %7.3f p99 %7.3f ms (%s req; %s images, each p50 %s ms, max %s ms)\n' \
    "$r" "$q50" "$q99" "$qn" "$b50" "$b99" "$bn" "$icount" "$i50" "$imax" >&2
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
mq=$(median "${quiet[@]}")
mb=$(median "${busy[@]}")
awk -v q="$mq" -v b="$mb" 'BEGIN {
  printf "median p99 of the 4 KB requests: quiet %.3f ms, with the image %.3f ms: +%.3f ms (target <= 5 ms: %s)\n",
    q, b, b - q, (b - q <= 5 ? "met" : "missed") }'
