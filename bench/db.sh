# Shared by bench/store-cost and bench/cif-import: a PostgreSQL cluster and FerretDB on either
# backend, on free loopback ports, under $work. Sourced, not run; the script sets `work`,
# `ferretdb` and `pgbin` and defines `die` first, and stops what it started (ferret_pid,
# pg_started) in its own exit trap.

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

wait_for() {
  local i
  for ((i = 0; i < $2 * 10; i++)); do
    grep -qF -- "$3" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

start_postgres() {
  [ -n "$pgbin" ] || die "no PostgreSQL (Debian's postgresql)"
  pg_port=$(free_port)
  mkdir -p "$work/pg/socket"
  chown -R postgres: "$work/pg"
  runuser -u postgres -- "$pgbin/initdb" -D "$work/pg/data" -U postgres --auth=trust \
    >"$work/pg/initdb.log" 2>&1 || die "initdb failed: $(tail -n 5 "$work/pg/initdb.log")"
  # Loopback only, with trust there and nowhere else.
  printf 'host all all 127.0.0.1/32 trust\n' >"$work/pg/data/pg_hba.conf"
  runuser -u postgres -- "$pgbin/pg_ctl" -D "$work/pg/data" -l "$work/pg/server.log" -w \
    -o "-c listen_addresses=127.0.0.1 -p $pg_port -k $work/pg/socket" start >/dev/null ||
    die "PostgreSQL did not start: $(tail -n 5 "$work/pg/server.log")"
  pg_started=1
  runuser -u postgres -- "$pgbin/psql" -h 127.0.0.1 -p "$pg_port" -U postgres -q \
    -c 'CREATE DATABASE ferretdb' >/dev/null || die "cannot create the ferretdb database"
}

# Starts FerretDB on backend $1; sets mongo_port, mongo_uri.
start_ferretdb() {
  local backend=$1 dir="$work/ferretdb-$1"
  mkdir -p "$dir"
  mongo_port=$(free_port)
  local args=(--listen-addr="127.0.0.1:$mongo_port" --state-dir="$dir" --debug-addr=-
    --telemetry=disable --test-enable-new-auth --setup-database=admin
    --setup-username=bench --setup-password=benchpw)
  if [ "$backend" = sqlite ]; then
    args+=(--handler=sqlite --sqlite-url="file:$dir/")
  else
    args+=(--handler=postgresql --postgresql-url="postgres://postgres@127.0.0.1:$pg_port/ferretdb")
  fi
  "$ferretdb" "${args[@]}" >"$dir/ferretdb.log" 2>&1 &
  ferret_pid=$!
  wait_for "$dir/ferretdb.log" 60 "Listening on TCP 127.0.0.1:$mongo_port" ||
    die "FerretDB ($backend) did not start: $(tail -n 5 "$dir/ferretdb.log")"
  mongo_uri="mongodb://bench:benchpw@127.0.0.1:$mongo_port"
}

stop_ferretdb() {
  kill -TERM "$ferret_pid" 2>/dev/null || true
  wait "$ferret_pid" 2>/dev/null || true
  ferret_pid=""
}
