// The process figures the metrics listener adds to each scrape, read from /proc.
#include "helpers/process_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace {

// The value of a one-sample family, or -1 when the scrape leaves it out.
double processFigure(const std::string& name) {
  for (const prometheus::MetricFamily& f : ProcessCollectable().Collect()) {
    if (f.name == name && f.metric.size() == 1) return f.metric[0].gauge.value;
  }
  return -1;
}

// Descriptors open now, found by asking for each number's flags: no listing of /proc, and no
// descriptor of its own to leave out.
double probedFds() {
  rlimit limit{};
  EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  double n = 0;
  for (rlim_t fd = 0; fd < limit.rlim_cur && fd < 65536; ++fd) {
    if (fcntl(static_cast<int>(fd), F_GETFD) != -1) ++n;
  }
  return n;
}

TEST(ProcessMetrics, OpenFdsCountsEveryDescriptorButItsOwn) {
  const double before = probedFds();
  EXPECT_EQ(processFigure("process_open_fds"), before);
  std::vector<dyb::UniqueFd> more;
  for (int i = 0; i < 3; ++i) more.emplace_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(processFigure("process_open_fds"), before + 3);
}

}  // namespace
