// Reading a run of decimal digits, the one way the tree does it: no sign, no space, no prefix,
// at least one digit. Callers add their own rules (a sign, a length, a range) around it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dyb {

// The value of text when it is one or more of '0'-'9' and nothing else, else nullopt. A value
// above cap reads as cap, for every cap up to UINT64_MAX, so any length of digits is safe and
// "too large" stays visible.
inline std::optional<uint64_t> ParseDigits(std::string_view text, uint64_t cap) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit <= cap, asked without computing it: it may not fit in 64 bits.
    if (value < cap / 10 || (value == cap / 10 && digit <= cap % 10)) {
      value = value * 10 + digit;
    } else {
      value = cap;  // from here on the rest only needs checking
    }
  }
  return value;
}

// A TCP port, 1 to 65535, in digits alone; nullopt for anything else.
inline std::optional<uint16_t> ParsePort(std::string_view text) {
  std::optional<uint64_t> n = ParseDigits(text, 65536);
  if (!n || *n < 1 || *n > 65535) return std::nullopt;
  return static_cast<uint16_t>(*n);
}

}  // namespace dyb
