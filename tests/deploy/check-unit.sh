#!/usr/bin/env bash
# Checks the shipped systemd unit: it parses, restarts after everything but a configuration
# failure, reads an environment file, tells systemd when it is ready and pings its watchdog,
# and keeps the sandboxing that still lets it reach the net and systemd's notify socket.
set -euo pipefail
unit="$1"
fail() { echo "check-unit: $*" >&2; exit 1; }
has() { grep -qxF -- "$1" "$unit" || fail "missing line: $1"; }

has "Restart=always"
has "RestartPreventExitStatus=0"
has "EnvironmentFile=/etc/planwright/planwright.env"
has "ExecStart=/usr/bin/planwright"
has "Type=notify"
has "NotifyAccess=main"
has "WatchdogSec=120"
has "DynamicUser=yes"
has "ProtectSystem=strict"
has "NoNewPrivileges=yes"
grep -q '^RestartSec=[1-9]' "$unit" || fail "no restart delay"
grep -q '^RestrictAddressFamilies=.*AF_INET' "$unit" || fail "the service could not reach the network"
grep -q '^RestrictAddressFamilies=.*AF_UNIX' "$unit" || fail "the service could not notify systemd"
grep -q '^PrivateNetwork=yes' "$unit" && fail "PrivateNetwork would cut the service off the feed"

if command -v systemd-analyze >/dev/null; then
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' EXIT
  # verify wants the binary to exist; check a copy pointing at a stand-in.
  printf '#!/bin/sh\n' >"$dir/planwright"
  chmod +x "$dir/planwright"
  sed "s|^ExecStart=.*|ExecStart=$dir/planwright|" "$unit" >"$dir/planwright.service"
  out=$(systemd-analyze verify "$dir/planwright.service" 2>&1) || fail "systemd-analyze: $out"
  [ -z "$out" ] || fail "systemd-analyze: $out"
fi
echo "unit ok"
