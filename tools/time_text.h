// Times as the commands print them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

// Milliseconds since 1970 as "2025-05-18T00:00:00.000Z" (UTC).
inline std::string FormatUtcMillis(int64_t millis) {
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(millis % 1000));
  return buf;
}
