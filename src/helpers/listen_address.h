// A listener's address (the metrics' and the timetable server's): "host:port" with the host an
// IP address, IPv6 in brackets. A pure check, so a bad value is refused before anything is
// bound or connected.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

struct ListenAddress {
  std::string Host;  // the literal as given, without brackets
  uint16_t Port = 0;
  bool V6 = false;
};

// Whether port 0, a free port of the system's choosing, is a valid value.
enum class AnyPort { Refused, Allowed };

// The address a valid value names, or why the value is not one. Host names are refused: the
// listener binds one address, and a name could stand for several.
dyb::Result<ListenAddress> ParseListenAddress(std::string_view value,
                                              AnyPort anyPort = AnyPort::Refused);

// The address as the log shows it: "127.0.0.1:9464", "[::1]:9464".
std::string ListeningPort(const ListenAddress& address);
