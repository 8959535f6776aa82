#!/usr/bin/env bash
# Runs a command against a real timetable server: FerretDB on loopback (build/tests/demo-peers),
# a SCHEDULE file imported by planwright-cif, and planwright-timetable serve on a free loopback
# port, whose address the command finds in TIMETABLE_URL ("http://127.0.0.1:PORT"). Stops what
# it started, by pid, whatever the command does, and exits with the command's status.
# Usage: with-server.sh BUILD_DIR CIF_FILE COMMAND [ARG...]
set -euo pipefail
build=$(cd "$1" && pwd)
cif=$2
shift 2
name=with-server
fail() {
  echo "$name: $*" >&2
  exit 1
}
for bin in "$build/tests/demo-peers" "$build/planwright-cif" "$build/planwright-timetable"; do
  [ -x "$bin" ] || fail "no $bin (build it first)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/timetable-server.XXXXXX")
peers_pid=""
server_pid=""
finish() {
  [ -n "$server_pid" ] && kill -TERM "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null || true
  [ -n "$peers_pid" ] && kill -TERM "$peers_pid" 2>/dev/null && wait "$peers_pid" 2>/dev/null || true
  rm -rf "$work"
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

"$build/tests/demo-peers" database "$work/peers.env" >"$work/peers.out" 2>&1 &
peers_pid=$!
wait_for "$work/peers.out" 120 ready || fail "FerretDB did not start: $(cat "$work/peers.out")"
# shellcheck disable=SC1091
. "$work/peers.env"
db_env=(DYB_CONF_DIR=/nonexistent DYB_DB_HOST=127.0.0.1 DYB_DB_PORT="$MONGO_PORT"
  DYB_DB_USER="$MONGO_USER" DYB_DB_PASS="$MONGO_PASS")

env -i PATH="$PATH" "${db_env[@]}" "$build/planwright-cif" import "$cif" 2>"$work/import.log" ||
  fail "the import failed: $(tail -n 5 "$work/import.log")"

env -i PATH="$PATH" "${db_env[@]}" "$build/planwright-timetable" serve \
  --address 127.0.0.1:0 >"$work/serve.out" 2>"$work/serve.log" &
server_pid=$!
wait_for "$work/serve.log" 60 "Serving the timetable on http://" ||
  fail "the server did not start: $(tail -n 20 "$work/serve.log")"
url=$(grep -o 'Serving the timetable on http://[0-9.:]*' "$work/serve.log" | head -n 1 |
  sed 's/^Serving the timetable on //')

rc=0
TIMETABLE_URL="$url" "$@" || rc=$?
if ! kill -0 "$server_pid" 2>/dev/null; then
  echo "$name: the server ended during the test" >&2
  rc=1
fi
if [ "$rc" -ne 0 ]; then
  echo "--- the server's log (last lines) ---" >&2
  tail -n 40 "$work/serve.log" >&2
fi
exit "$rc"
