# Shared by the bench scripts (bench/feed-burst, bench/startup): the local peers, the service
# started against them, and reading its threads' CPU and its memory from /proc.
# Sourced, not run. The script sets `name` and `build` first.

die() {
  printf '%s: %s\n' "$name" "$*" >&2
  exit 1
}

need_bins() {
  local bin
  for bin in "$@"; do
    [ -x "$bin" ] || die "no $bin (build $build first, or set BUILD_DIR)"
  done
}

work=$(mktemp -d "${TMPDIR:-/tmp}/$name.XXXXXX")
peers_pid=""
service_pid=""
publisher_pid=""
finish() {
  [ -n "$publisher_pid" ] && kill -KILL "$publisher_pid" 2>/dev/null || true
  [ -n "$service_pid" ] && kill -KILL "$service_pid" 2>/dev/null || true
  [ -n "$peers_pid" ] && kill -TERM "$peers_pid" 2>/dev/null && wait "$peers_pid" 2>/dev/null || true
  if [ -n "${BENCH_KEEP:-}" ]; then
    echo "work folder kept: $work"
  else
    rm -rf "$work"
  fi
}
trap finish EXIT

# Waits up to $2 seconds for the file $1 to hold $3.
wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Starts ActiveMQ and FerretDB on loopback and reads their settings (BROKER_*, MONGO_*).
start_peers() {
  "$build/tests/demo-peers" serve "$work/peers.env" >"$work/peers.out" 2>&1 &
  peers_pid=$!
  wait_for "$work/peers.out" 120 ready || die "the peers did not start: $(cat "$work/peers.out")"
  # shellcheck disable=SC1091
  . "$work/peers.env"
  mkdir -p "$work/conf"
}

# Starts the service binary $1 at the production log level with VSTP on, its standard error
# in $2; sets service_pid. With METRICS_LISTEN set, it serves metrics there; with
# NROD_DURABLE_SETTING=on it runs in the durable mode.
start_service() {
  env -i PATH="$PATH" TZ=UTC runtime=production DYB_CONF_DIR="$work/conf" DYB_VSTP_ON=on \
    ${METRICS_LISTEN:+DYB_METRICS_LISTEN="$METRICS_LISTEN"} \
    DYB_NROD_HOST=127.0.0.1 DYB_NROD_PORT="$BROKER_PORT" \
    DYB_NROD_USER="$BROKER_USER" DYB_NROD_PASS="$BROKER_PASS" \
    DYB_DB_HOST=127.0.0.1 DYB_DB_PORT="$MONGO_PORT" \
    DYB_DB_USER="$MONGO_USER" DYB_DB_PASS="$MONGO_PASS" \
    DYB_DEAD_LETTERS="${DEAD_LETTERS_SETTING:-}" DYB_NROD_DURABLE="${NROD_DURABLE_SETTING:-}" \
    "$1" >"$work/service.out" 2>"$2" &
  service_pid=$!
}

# Stops the service (SIGTERM, its orderly shutdown) and waits for it.
stop_service() {
  kill -TERM "$service_pid" 2>/dev/null || true
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

# The instant of a log entry (its first field) in seconds since the epoch.
entry_time() {
  TZ=UTC date -d "$(printf '%s' "$1" | cut -f1)" +%s.%N
}

# One line per thread of process $1: thread id, CPU nanoseconds (user + system, from
# schedstat), times scheduled in, and its name.
thread_cpu() {
  local t ns runs comm
  for t in /proc/"$1"/task/*; do
    read -r ns _ runs <"$t/schedstat" 2>/dev/null || continue
    read -r comm <"$t/comm" 2>/dev/null || comm=?
    printf '%s %s %s %s\n' "${t##*/}" "$ns" "$runs" "$comm"
  done
}

# Resident memory of process $1 in KiB: the field $2 of its status (VmRSS, VmHWM).
rss_kb() {
  awk -v f="$2:" '$1 == f {print $2}' "/proc/$1/status"
}

median() {
  sort -g | awk '{v[NR] = $1} END {if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2}'
}
