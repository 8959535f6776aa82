#include "pkg/upstreamApi/keys.h"

namespace upstreamApi {

size_t foldKey(std::string_view key, char* out, size_t room) {
  size_t n = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const auto* end = p + key.size();
  while (p < end) {
    if (n == room) return 0;
    const unsigned char b = *p;
    if (b < 0x80) {
      out[n++] = static_cast<char>(b >= 'A' && b <= 'Z' ? b + ('a' - 'A') : b);
      ++p;
    } else if (b == 0xE2 && end - p >= 3 && p[1] == 0x84 && p[2] == 0xAA) {
      out[n++] = 'k';  // U+212A KELVIN SIGN
      p += 3;
    } else if (b == 0xC5 && end - p >= 2 && p[1] == 0xBF) {
      out[n++] = 's';  // U+017F LATIN SMALL LETTER LONG S
      p += 2;
    } else {
      return 0;
    }
  }
  return n;
}

// Eight bytes at a time; the last load may overlap the one before.
bool hasHighByte(std::string_view key) {
  const char* p = key.data();
  const size_t n = key.size();
  if (n < 8) {
    for (char c : key) {
      if (static_cast<unsigned char>(c) >= 0x80) return true;
    }
    return false;
  }
  uint64_t acc = 0;
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    acc |= w;
  }
  uint64_t last;
  std::memcpy(&last, p + n - 8, 8);
  return ((acc | last) & keyWords::kHighBits) != 0;
}

}  // namespace upstreamApi
