#!/usr/bin/env bash
# Checks the nightly job's units: the service is a oneshot run of planwright-cif sync with the
# service's settings file, state folder and sandboxing, the timer runs it daily and catches up,
# and systemd-analyze verify passes on both.
# Usage: check-cif-units.sh DEPLOY_DIR
set -euo pipefail
dir=$1
service="$dir/planwright-cif.service"
timer="$dir/planwright-cif.timer"
fail() { echo "check-cif-units: $*" >&2; exit 1; }
has() { grep -qxF -- "$2" "$1" || fail "$(basename "$1") lacks: $2"; }

has "$service" "Type=oneshot"
has "$service" "ExecStart=/usr/bin/planwright-cif sync"
has "$service" "EnvironmentFile=/etc/planwright/planwright.env"
has "$service" "StateDirectory=planwright"
# The same sandboxing as the service's unit, line for line.
grep -A100 '^# Sandboxing' "$dir/planwright.service" | grep -v '^#' | grep -v '^\[' | grep . |
  grep -v 'WantedBy' | while read -r line; do has "$service" "$line"; done
has "$timer" "Persistent=true"
grep -q '^OnCalendar=' "$timer" || fail "the timer has no OnCalendar"
grep -q '^RandomizedDelaySec=[1-9]' "$timer" || fail "the timer has no randomised delay"
grep -q '^\[Install\]' "$service" && fail "the service is started by its timer only"

if command -v systemd-analyze >/dev/null; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  # verify wants the binary to exist; check copies pointing at a stand-in.
  printf '#!/bin/sh\n' >"$work/planwright-cif"
  chmod +x "$work/planwright-cif"
  sed "s|^ExecStart=/usr/bin/planwright-cif|ExecStart=$work/planwright-cif|" "$service" \
    >"$work/planwright-cif.service"
  cp "$timer" "$work/planwright-cif.timer"
  out=$(systemd-analyze verify "$work/planwright-cif.service" "$work/planwright-cif.timer" 2>&1) ||
    fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
fi
echo "cif units ok"
