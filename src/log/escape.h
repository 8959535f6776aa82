// The message element of a log entry, made safe to read: C0 control characters (0x00-0x1F) and
// DEL (0x7F) are written as escapes, so text from outside (a broker's error, a field of a
// message) can neither start a line that reads as an entry of its own nor send a terminal
// control sequence. Every other byte, the backslash and all of UTF-8 included, is kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace logdetail {

inline bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

inline bool NeedsEscape(std::string_view text) {
  for (char c : text) {
    if (IsControl(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

// Appends text to out (a std::string or spdlog's buffer), with \n, \r and \t for those three
// and \xHH, two lower-case hex digits, for the other control characters.
template <class Out>
void AppendEscaped(Out& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* run = text.data();
  const char* end = text.data() + text.size();
  for (const char* p = run; p != end; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (!IsControl(c)) continue;
    out.append(run, p);
    char esc[4] = {'\\', 'x', kHex[c >> 4], kHex[c & 0xF]};
    size_t n = 4;
    if (c == '\n' || c == '\r' || c == '\t') {
      esc[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
      n = 2;
    }
    out.append(esc, esc + n);
    run = p + 1;
  }
  out.append(run, end);
}

// The text escaped as above, as a string: outside text safe to print on a terminal.
inline std::string Escaped(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

}  // namespace logdetail
