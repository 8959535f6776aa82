#include "helpers/process_metrics.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/file.h"

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The file's text; empty when it cannot be read.
std::string readSmallFile(const char* path) { return dyb::ReadWholeFile(path).value_or(""); }

// Boot time in Unix seconds, from /proc/stat's "btime"; fixed for the life of the process.
double bootTime() {
  static const double btime = [] {
    std::string stat = readSmallFile("/proc/stat");
    size_t at = stat.find("\nbtime ");
    return at == std::string::npos ? 0.0 : std::strtod(stat.c_str() + at + 7, nullptr);
  }();
  return btime;
}

MetricFamily single(const char* name, const char* help, MetricType type, double value) {
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  ClientMetric m;
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  f.metric.push_back(m);
  return f;
}

// Entries of /proc/self/fd, without the one the count itself opens.
long openFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return -1;
  long n = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n - 1;
}

}  // namespace

std::vector<MetricFamily> ProcessCollectable::Collect() const {
  std::vector<MetricFamily> out;
  // /proc/self/stat: the name in parentheses may hold spaces, so fields count from the last ')'.
  // After it: state is field 3, utime 14, stime 15, starttime 22, rss 24.
  std::string stat = readSmallFile("/proc/self/stat");
  size_t close = stat.rfind(')');
  if (close != std::string::npos) {
    const char* p = stat.c_str() + close + 2;
    double field[25] = {};
    for (int i = 3; i <= 24 && *p; ++i) {
      char* end = nullptr;
      if (i == 3) {
        end = const_cast<char*>(std::strchr(p, ' '));
        if (!end) break;
      } else {
        field[i] = std::strtod(p, &end);
      }
      p = *end ? end + 1 : end;
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    out.push_back(single("process_cpu_seconds_total",
                         "Total user and system CPU time spent in seconds.", MetricType::Counter,
                         (field[14] + field[15]) / ticks));
    out.push_back(single("process_resident_memory_bytes", "Resident memory size in bytes.",
                         MetricType::Gauge, field[24] * page));
    if (bootTime() > 0) {
      out.push_back(single("process_start_time_seconds",
                           "Start time of the process since unix epoch in seconds.",
                           MetricType::Gauge, bootTime() + field[22] / ticks));
    }
  }
  if (long fds = openFds(); fds >= 0) {
    out.push_back(single("process_open_fds", "Number of open file descriptors.", MetricType::Gauge,
                         static_cast<double>(fds)));
  }
  return out;
}
