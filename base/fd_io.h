// Reading and writing a blocking descriptor through a signal's interruption (EINTR): the one way
// the tree does it. The sockets' non-blocking loops, which also wait for room (EAGAIN), are
// their own.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace dyb {

// One read(2), begun again while a signal interrupts it; what read gives otherwise (-1 with
// errno on a failure, 0 at the end).
inline ssize_t ReadSome(int fd, void* buf, size_t n) {
  for (;;) {
    const ssize_t got = ::read(fd, buf, n);
    if (got >= 0 || errno != EINTR) return got;
  }
}

// Writes all n bytes, in as many write(2) calls as it takes; false when one fails, errno saying
// why.
inline bool WriteAll(int fd, const void* data, size_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;  // nothing written and no error: trying again would never end
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace dyb
