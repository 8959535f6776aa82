// A system error in words, in the lower-case style of the other error texts, the one way the
// tree words one: "connection refused", "address already in use".
#pragma once

#include <cstring>
#include <string>

namespace dyb {

// strerror's text with its first letter in lower case, as Go writes a system error.
inline std::string ErrnoText(int e) {
  std::string text = std::strerror(e);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace dyb
