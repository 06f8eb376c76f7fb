# Shared by the load scripts (sourced after they cd to the repository): a work folder
# and the processes started into `pids`, both cleaned up on exit; loopback port helpers.
# `script` names the caller in error lines.
script=$(basename "$0")

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
wait_port() {  # bounded wait until something accepts on the port
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$script: nothing listens on port $1" >&2
  exit 1
}
