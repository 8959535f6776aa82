/*
 * Splits a listener's text into host and port, checks both without touching the network, and
 * formats an address back for the log. The form decides the family: text that starts with '[' is
 * taken as IPv6, anything else as IPv4. Host and Port are filled in only once every check has
 * passed.
 */
#include "helpers/listen_address.h"

#include <arpa/inet.h>

#include <optional>

#include "base/digits.h"

namespace {

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

dyb::Result<ListenAddress> ParseListenAddress(std::string_view value, AnyPort anyPort) {
  ListenAddress out;
  std::string_view host, port;
  if (value.starts_with('[')) {
    size_t close = value.find(']');
    if (close == std::string_view::npos) return dyb::Fail("missing ']' in address");
    host = value.substr(1, close - 1);
    std::string_view rest = value.substr(close + 1);
    if (rest.empty()) return dyb::Fail("missing port in address");
    if (rest.front() != ':') return dyb::Fail("unexpected text after ']' in address");
    port = rest.substr(1);
    out.V6 = true;
  } else {
    size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return dyb::Fail("missing port in address");
    host = value.substr(0, colon);
    // The split was at the last colon, so a bare "::1:9464" leaves "::1" here and is refused: IPv6
    // needs its brackets.
    if (host.find(':') != std::string_view::npos) return dyb::Fail("too many colons in address");
    if (host.find_first_of("[]") != std::string_view::npos) {
      return dyb::Fail("unexpected '[' in address");
    }
    port = value.substr(colon + 1);
    out.V6 = false;
  }
  if (host.empty()) return dyb::Fail("missing host in address");

  std::optional<uint16_t> number = dyb::ParsePort(port);
  if (!number && anyPort == AnyPort::Allowed && port == "0") number = 0;
  if (!number) return dyb::Fail("invalid port " + quoted(port));

  // inet_pton wants a terminated string and takes no zone ("%eth0") or leading zeros in IPv4.
  const std::string literal(host);
  // Sixteen bytes hold an IPv6 address, the larger of the two kinds. Only the verdict is used;
  // Host keeps the text as given.
  unsigned char buf[16];
  if (inet_pton(out.V6 ? AF_INET6 : AF_INET, literal.c_str(), buf) != 1) {
    return dyb::Fail((out.V6 ? "invalid IPv6 address " : "host is not an IP address ") +
                     quoted(host));
  }
  out.Host = literal;
  out.Port = *number;
  return out;
}

std::string ListeningPort(const ListenAddress& address) {
  std::string host = address.V6 ? "[" + address.Host + "]" : address.Host;
  return host + ":" + std::to_string(address.Port);
}
