#!/usr/bin/env bash
# Checks the timetable server's unit: planwright-timetable serve with the service's settings
# file and sandboxing, line for line, restarted after a failure, and systemd-analyze verify.
# Usage: check-timetable-unit.sh DEPLOY_DIR
set -euo pipefail
dir=$1
unit="$dir/planwright-timetable.service"
fail() { echo "check-timetable-unit: $*" >&2; exit 1; }
has() { grep -qxF -- "$2" "$1" || fail "$(basename "$1") lacks: $2"; }

has "$unit" "ExecStart=/usr/bin/planwright-timetable serve"
has "$unit" "EnvironmentFile=/etc/planwright/planwright.env"
has "$unit" "Environment=runtime=production"
has "$unit" "Restart=on-failure"
grep -A100 '^# Sandboxing' "$dir/planwright.service" | grep -v '^#' | grep -v '^\[' | grep . |
  grep -v 'WantedBy' | while read -r line; do has "$unit" "$line"; done
# It listens, which the sandbox must allow, and writes nothing, so it needs no state folder.
grep -q '^StateDirectory=' "$unit" && fail "the server keeps no state"

if command -v systemd-analyze >/dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # verify wants the binary to exist; check a copy pointing at a stand-in.
  printf '#!/bin/sh\n' >"$work/planwright-timetable"
  chmod +x "$work/planwright-timetable"
  sed "s|^ExecStart=/usr/bin/planwright-timetable|ExecStart=$work/planwright-timetable|" "$unit" \
    >"$work/planwright-timetable.service"
  out=$(systemd-analyze verify "$work/planwright-timetable.service" 2>&1) ||
    fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
fi
echo "timetable unit ok"
