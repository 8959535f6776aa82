// Reading a run of decimal digits, the one way the tree does it: no sign, no space, no prefix,
// at least one digit. Callers add their own rules (a sign, a length, a range) around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dyb {

// The value of text when it is one or more of '0'-'9' and nothing else, else nullopt. A value
// above cap reads as cap, so any length of digits is safe and "too large" stays visible.
inline std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t cap) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Past cap the rest only needs checking, and value * 10 can then never overflow.
    if (value < cap) value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value < cap ? value : cap;
}

}  // namespace dyb
