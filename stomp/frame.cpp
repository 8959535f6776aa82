/*
 * Turns frames into wire bytes and holds the command and escaping rules that the encoder and
 * decoder share. Encode validates nothing, so a frame is sure to read back unchanged only if
 * CheckEncodable has accepted it for the same version.
 */
#include "stomp/frame.h"

namespace stomp {

namespace {

void appendEscaped(std::string& out, std::string_view text, Version v) {
  for (char c : text) {
    switch (c) {
      // The backslash itself must be escaped, or a literal backslash followed by n would come back
      // as a line feed.
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case ':':
        out += "\\c";
        break;
      case '\r':
        if (v == Version::V12) {
          out += "\\r";
        } else {
          // 1.1 has no escape for a CR, so it goes out raw; checkText refuses such text, because a
          // CR at the end of a value would be stripped as part of the line end.
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

// What a header text may not hold when it is written as it stands or escaped as far as v goes.
dyb::Result<> checkText(std::string_view text, bool isName, bool escaped, Version v) {
  for (char c : text) {
    if (c == '\0') return dyb::Fail("a NUL byte");
    if (!escaped) {
      if (c == '\n' || c == '\r') return dyb::Fail("a line break");
      // Unescaped, the name a:b with the value c would be read back as the name a with the value
      // b:c.
      if (isName && c == ':') return dyb::Fail("a colon");
    } else if (c == '\r' && v != Version::V12) {
      return dyb::Fail("a carriage return");
    }
  }
  return {};
}

}  // namespace

const std::string* Frame::Get(std::string_view name) const {
  for (const Header& h : Headers) {
    if (h.Name == name) return &h.Value;
  }
  return nullptr;
}

bool IsHandshakeCommand(std::string_view command) {
  return command == "CONNECT" || command == "STOMP" || command == "CONNECTED";
}

bool HeadersEscaped(std::string_view command, Version v) {
  return v != Version::V10 && !IsHandshakeCommand(command);
}

bool ValidCommand(std::string_view command) {
  if (command.empty()) return false;
  for (char c : command) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

std::string Encode(const Frame& f, Version v) {
  bool escape = HeadersEscaped(f.Command, v);
  std::string out;
  // The 3 covers the LF after the command, the blank line and the NUL; the 2 covers each header's
  // colon and LF. Escapes are not counted, so the string may still grow.
  size_t size = f.Command.size() + f.Body.size() + 3;
  for (const Header& h : f.Headers) size += h.Name.size() + h.Value.size() + 2;
  out.reserve(size);
  out += f.Command;
  out += '\n';
  for (const Header& h : f.Headers) {
    if (escape) {
      appendEscaped(out, h.Name, v);
      out += ':';
      appendEscaped(out, h.Value, v);
    } else {
      out += h.Name;
      out += ':';
      out += h.Value;
    }
    out += '\n';
  }
  out += '\n';
  out += f.Body;
  out += '\0';
  return out;
}

dyb::Result<> CheckEncodable(const Frame& f, Version v) {
  if (!ValidCommand(f.Command)) return dyb::Fail("invalid command");
  bool escaped = HeadersEscaped(f.Command, v);
  for (const Header& h : f.Headers) {
    if (auto name = checkText(h.Name, true, escaped, v); !name) {
      return dyb::Fail("header name holds " + name.Error());
    }
    if (auto value = checkText(h.Value, false, escaped, v); !value) {
      return dyb::Fail("header \"" + h.Name + "\" holds " + value.Error());
    }
  }
  const std::string* length = f.Get("content-length");
  if (length) {
    // Compared as text, so 007 is refused for a body of seven bytes. Only the first content-length
    // is checked, the one the decoder uses.
    if (*length != std::to_string(f.Body.size())) {
      return dyb::Fail("content-length does not match the body");
    }
  } else if (f.Body.find('\0') != std::string::npos) {
    // The decoder would end the body at that NUL and read the rest as the start of another frame.
    return dyb::Fail("body holds a NUL byte but the frame has no content-length");
  }
  return {};
}

}  // namespace stomp
