// Reading a whole file, the one way the tree does it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "base/fd_io.h"
#include "base/unique_fd.h"

namespace dyb {

// The whole file, or nothing: any failure counts as a missing file (absent, a directory, no
// permission, a read error). Meant for small files: settings and /proc.
inline std::optional<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return std::nullopt;
  std::string data;
  char buf[4096];
  for (;;) {
    const ssize_t n = ReadSome(fd.Get(), buf, sizeof buf);
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace dyb
