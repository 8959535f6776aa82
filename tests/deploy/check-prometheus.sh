#!/usr/bin/env bash
# The shipped Prometheus files as an operator would load them: the scrape job is a valid
# configuration, the alert rules load, and their unit tests pass.
# Usage: check-prometheus.sh DEPLOY_PROMETHEUS_DIR
set -euo pipefail
dir=$1
command -v promtool >/dev/null || { echo "promtool is not installed (scripts/setup installs it)" >&2; exit 1; }
cd "$dir"
promtool check config --syntax-only scrape.yml
promtool check rules alerts.yml
promtool test rules alerts_test.yml
