// The usual process figures, read from /proc at each scrape: process_cpu_seconds_total,
// process_resident_memory_bytes, process_start_time_seconds and process_open_fds.
// prometheus-cpp 1.0.1 has no collector of its own for them.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

struct ProcessCollectable : prometheus::Collectable {
  // A figure that cannot be read is left out of that scrape rather than reported as 0.
  std::vector<prometheus::MetricFamily> Collect() const override;
};
