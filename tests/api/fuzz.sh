#!/usr/bin/env bash
# The OpenAPI description exercised against the running server (TIMETABLE_URL, with-server.sh
# sets it) by schemathesis, a property-based API fuzzer: generated paths and queries, valid and
# not, for both operations; no answer may be a 5xx, and every answer must match the description
# (status, content type, headers, body); tests/api/schemathesis.toml says where a 400 is a valid
# answer to a schema-valid request. A bounded number of cases an operation, from a fixed
# seed unless FUZZ_SEED says otherwise, so a run takes seconds and says the same each time.
# Usage: fuzz.sh SOURCE_DIR
set -euo pipefail
root=$1
st="$root/.tools/venv/bin/schemathesis"
[ -x "$st" ] || { echo "fuzz: no $st (run scripts/setup)" >&2; exit 1; }
[ -n "${TIMETABLE_URL:-}" ] || { echo "fuzz: TIMETABLE_URL is not set" >&2; exit 1; }
work=$(mktemp -d "${TMPDIR:-/tmp}/timetable-fuzz.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
# Hypothesis keeps its example database in the current folder: the temp one, thrown away.
"$st" --no-color --config-file "$root/tests/api/schemathesis.toml" run "$TIMETABLE_URL/openapi.json" \
  --checks all \
  --max-examples "${FUZZ_EXAMPLES:-40}" \
  --seed "${FUZZ_SEED:-38}" \
  --workers 4 \
  --request-timeout 30 2>&1
