// planwright-cif's figures for Prometheus, as a file for node_exporter's textfile collector: a
// batch job has no endpoint to scrape, so each run leaves its outcome where the collector reads.
//
// The file is written whole or not at all (a temporary file beside it, then a rename), so the
// collector never reads half of one. The last success's time outlives a failed run: it is
// carried over from the file the run replaces (0 when there is none, so that a job that never
// succeeded counts as stale). So is the last sequence, but only when the run could not read it
// from the record of imports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "dbAccess/cif_imports.h"

struct CifRunMetrics {
  bool Success = false;
  int64_t FinishedSeconds = 0;          // Unix time the run ended
  std::optional<int64_t> LastSequence;  // the last complete import's (0: none), when known
  CifCounts Counts;                     // what the run did
  double DurationSeconds = 0;
};

dyb::Result<> WriteCifMetricsFile(const std::string& path, const CifRunMetrics& m);
// The text WriteCifMetricsFile writes, given the file it replaces (empty: none).
std::string CifMetricsText(const CifRunMetrics& m, const std::string& previous);
