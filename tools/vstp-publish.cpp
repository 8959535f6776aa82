// vstp-publish: sends message bodies to a destination on a STOMP broker, one SEND frame per
// file, or per line of a JSON-lines file (.jsonl, or any file with --lines). Replays captured
// feed messages into a test broker, and feeds the demo and the benchmarks. With
// --unsubscribe-durable it sends nothing but removes the service's durable subscription.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/digits.h"
#include "base/file.h"
#include "src/messaging/wire.h"
#include "stomp/conn.h"

namespace {

const char* kUsage =
    "usage: vstp-publish [options] FILE...\n"
    "       vstp-publish [options] --unsubscribe-durable\n"
    "  --host HOST          broker host (default 127.0.0.1)\n"
    "  --port PORT          broker STOMP port (default 61613)\n"
    "  --login USER         login\n"
    "  --passcode PASS      passcode (or set VSTP_PUBLISH_PASSCODE, which ps does not show)\n"
    "  --destination DEST   destination (default /topic/VSTP_ALL)\n"
    "  --lines              every file is JSON lines: one message per non-empty line\n"
    "  --repeat N           send the whole set N times (default 1)\n"
    "  --persistent         send with persistent:true, so the broker writes each to its store\n"
    "  --unsubscribe-durable\n"
    "                       remove the durable subscription planwright holds for the login\n"
    "                       (client id and name LOGIN-mq-client) from the broker, with all it\n"
    "                       has kept; planwright must not be running with it\n";

struct Options {
  std::string Host = "127.0.0.1";
  uint16_t Port = 61613;
  std::string Login, Passcode;
  std::string Destination = "/topic/VSTP_ALL";
  bool Lines = false;
  bool Persistent = false;
  bool UnsubscribeDurable = false;
  long Repeat = 1;
  std::vector<std::string> Files;
};

[[noreturn]] void fail(int status, const std::string& text) {
  std::fprintf(stderr, "vstp-publish: %s\n", text.c_str());
  std::exit(status);
}

long parseNumber(const std::string& flag, const std::string& v, long lo, long hi) {
  // Digits alone; lo is at least 0, so no sign is ever needed.
  std::optional<uint64_t> n = dyb::ParseDigits(v, static_cast<uint64_t>(hi) + 1);
  if (!n || *n < static_cast<uint64_t>(lo) || *n > static_cast<uint64_t>(hi)) {
    fail(2, flag + " needs a whole number from " + std::to_string(lo) + " to " +
                std::to_string(hi) + ", not \"" + v + "\"");
  }
  return static_cast<long>(*n);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  if (const char* p = std::getenv("VSTP_PUBLISH_PASSCODE")) o.Passcode = p;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail(2, a + " needs a value\n" + kUsage);
      return argv[++i];
    };
    if (a == "--host") {
      o.Host = value();
    } else if (a == "--port") {
      o.Port = static_cast<uint16_t>(parseNumber(a, value(), 1, 65535));
    } else if (a == "--login") {
      o.Login = value();
    } else if (a == "--passcode") {
      o.Passcode = value();
    } else if (a == "--destination") {
      o.Destination = value();
    } else if (a == "--lines") {
      o.Lines = true;
    } else if (a == "--persistent") {
      o.Persistent = true;
    } else if (a == "--unsubscribe-durable") {
      o.UnsubscribeDurable = true;
    } else if (a == "--repeat") {
      o.Repeat = parseNumber(a, value(), 1, 100000000);
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else if (a.starts_with("--")) {
      fail(2, "unknown option " + a + "\n" + kUsage);
    } else {
      o.Files.push_back(a);
    }
  }
  if (o.UnsubscribeDurable) {
    if (!o.Files.empty()) fail(2, std::string("--unsubscribe-durable takes no files\n") + kUsage);
  } else if (o.Files.empty()) {
    fail(2, std::string("no message files given\n") + kUsage);
  }
  return o;
}

// Reads every body first, so a missing file fails before anything is sent.
std::vector<std::string> readBodies(const Options& o) {
  std::vector<std::string> bodies;
  for (const auto& path : o.Files) {
    std::optional<std::string> read = dyb::ReadWholeFile(path);
    if (!read) fail(1, "cannot read " + path);
    std::string data = std::move(*read);
    if (o.Lines || path.ends_with(".jsonl")) {
      size_t start = 0;
      while (start < data.size()) {
        size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") != std::string::npos) bodies.push_back(line);
        start = end + 1;
      }
    } else {
      bodies.push_back(std::move(data));
    }
  }
  if (bodies.empty()) fail(1, "no messages in the given files");
  return bodies;
}

std::shared_ptr<stomp::Conn> connect(const Options& o, const std::vector<stomp::Header>& extra) {
  stomp::ConnectOptions copts;
  copts.Login = o.Login;
  copts.Passcode = o.Passcode;
  copts.ConnectedTimeout = std::chrono::seconds(15);
  copts.Extra = extra;
  auto conn = stomp::Dial(o.Host, o.Port, copts);
  if (!conn) {
    fail(1, "cannot connect to " + o.Host + ":" + std::to_string(o.Port) + ": " + conn.Error());
  }
  return std::move(conn).Value();
}

// ActiveMQ removes a durable subscription on an UNSUBSCRIBE that names it, from a connection
// with the subscriber's client id; the service uses its ClientId for both.
int unsubscribeDurable(const Options& o) {
  const std::string name = ClientId(o.Login);
  auto conn = connect(o, {{"client-id", name}});
  if (auto removed = conn->Unsubscribe("1", {{"activemq.subscriptionName", name}}); !removed) {
    conn.reset();  // closes it and joins its threads before exit
    fail(1, "cannot remove the durable subscription " + name + ": " + removed.Error());
  }
  if (!conn->Disconnect()) conn->MustDisconnect();
  std::printf("removed the durable subscription %s\n", name.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  if (o.UnsubscribeDurable) return unsubscribeDurable(o);
  std::vector<std::string> bodies = readBodies(o);

  auto conn = connect(o, {});

  std::vector<stomp::Header> headers;
  if (o.Persistent) headers.push_back({"persistent", "true"});
  long sent = 0;
  for (long r = 0; r < o.Repeat; ++r) {
    for (const auto& body : bodies) {
      if (auto queued = conn->Send(o.Destination, body, headers); !queued) {
        fail(1, "send failed after " + std::to_string(sent) + " messages: " + queued.Error());
      }
      ++sent;
    }
  }
  // The receipt to DISCONNECT confirms the broker has read every frame before it.
  if (auto confirmed = conn->Disconnect(); !confirmed) {
    conn->MustDisconnect();
    fail(1, "broker did not confirm the messages: " + confirmed.Error());
  }
  std::printf("published %ld message%s to %s\n", sent, sent == 1 ? "" : "s", o.Destination.c_str());
  return 0;
}
