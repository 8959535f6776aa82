// STOMP frames and their wire encoding (protocol versions 1.0, 1.1 and 1.2).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace stomp {

struct Header {
  std::string Name, Value;
  bool operator==(const Header&) const = default;
};

struct Frame {
  std::string Command;
  std::vector<Header> Headers;  // in wire order; a repeated name keeps every occurrence
  std::string Body;

  // The value of the first header called name, or nullptr. The first occurrence counts.
  const std::string* Get(std::string_view name) const;
  // Same command, headers in the same order, same body.
  bool operator==(const Frame&) const = default;
};

enum class Version { V10, V11, V12 };

// True for the handshake frames: CONNECT, STOMP and CONNECTED.
bool IsHandshakeCommand(std::string_view command);

// Whether a frame's header names and values are escaped on the wire: from 1.1 on, except in
// the handshake frames. The encoder, its check and the decoder all go by this.
bool HeadersEscaped(std::string_view command, Version v);

// A command as the wire may carry it: one or more of A-Z.
bool ValidCommand(std::string_view command);

// The bytes of one frame: command, headers, blank line, body, NUL. Header names and values are
// escaped as the version demands (1.0 none; 1.1 \n \c \\; 1.2 also \r), except in handshake
// frames. Nothing is added: no content-length, no trailing end-of-line.
std::string Encode(const Frame& f, Version v);

// Succeeds when Encode(f, v) decodes back to the same frame; otherwise says why not (say a line
// break in a header of a frame that cannot escape it, or a NUL in a body without
// content-length). The text names the offending header but never quotes its value, which may
// be a password.
dyb::Result<> CheckEncodable(const Frame& f, Version v);

}  // namespace stomp
