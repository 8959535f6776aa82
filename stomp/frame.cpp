#include "stomp/frame.h"

namespace stomp {

namespace {

void appendEscaped(std::string& out, std::string_view text, Version v) {
  for (char c : text) {
    switch (c) {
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
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

bool validCommand(std::string_view command) {
  if (command.empty()) return false;
  for (char c : command) {
    if (c < 'A' || c > 'Z') return false;
  }
  return true;
}

// What a header text may not hold when it is written as it stands or escaped as far as v goes.
std::string checkText(std::string_view text, bool isName, bool escaped, Version v) {
  for (char c : text) {
    if (c == '\0') return "a NUL byte";
    if (!escaped) {
      if (c == '\n' || c == '\r') return "a line break";
      if (isName && c == ':') return "a colon";
    } else if (c == '\r' && v != Version::V12) {
      return "a carriage return";
    }
  }
  return "";
}

}  // namespace

const std::string* Frame::Get(std::string_view name) const {
  for (const Header& h : Headers) {
    if (h.Name == name) return &h.Value;
  }
  return nullptr;
}

const char* VersionText(Version v) {
  switch (v) {
    case Version::V10:
      return "1.0";
    case Version::V11:
      return "1.1";
    case Version::V12:
      return "1.2";
  }
  return "1.0";
}

bool IsHandshakeCommand(std::string_view command) {
  return command == "CONNECT" || command == "STOMP" || command == "CONNECTED";
}

std::string Encode(const Frame& f, Version v) {
  bool escape = v != Version::V10 && !IsHandshakeCommand(f.Command);
  std::string out;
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

std::string CheckEncodable(const Frame& f, Version v) {
  if (!validCommand(f.Command)) return "invalid command";
  bool escaped = v != Version::V10 && !IsHandshakeCommand(f.Command);
  for (const Header& h : f.Headers) {
    std::string what = checkText(h.Name, true, escaped, v);
    if (!what.empty()) return "header name holds " + what;
    what = checkText(h.Value, false, escaped, v);
    if (!what.empty()) return "header \"" + h.Name + "\" holds " + what;
  }
  const std::string* length = f.Get("content-length");
  if (length) {
    if (*length != std::to_string(f.Body.size())) return "content-length does not match the body";
  } else if (f.Body.find('\0') != std::string::npos) {
    return "body holds a NUL byte but the frame has no content-length";
  }
  return "";
}

}  // namespace stomp
