#include "messaging/client.h"

#include <chrono>
#include <optional>

#include "base/digits.h"
#include "helpers/metrics.h"
#include "log/log.h"
#include "messaging/wire.h"

std::atomic<std::shared_ptr<stomp::Conn>> Client;

namespace {

// The service asks for no heart-beating: 15000 ns each way, sent in whole milliseconds.
constexpr auto kHeartBeat = std::chrono::nanoseconds(15000);
// The durable mode asks for the 15 seconds that was meant: a broker that hears nothing from a
// frozen or cut-off instance for that long drops it, and with it the client id that holds the
// standby off. Without heart-beats it keeps the dead connection until its TCP gives up.
constexpr auto kDurableHeartBeat = std::chrono::milliseconds(15000);
// A VSTP body is a few kilobytes. A larger message is read past and dropped by the client
// instead of letting the 16-message queue hold hundreds of megabytes.
constexpr size_t kMaxBody = 1024 * 1024;
// Past this a "message" is garbage rather than a large message, and ends the connection. It is
// above ActiveMQ's usual frame limit (100 MB), so whatever such a broker delivers is read past
// and, when durable, acknowledged rather than ending every restart in turn.
constexpr size_t kMaxSkipped = 128 * 1024 * 1024;

}  // namespace

std::shared_ptr<stomp::Conn> dial(const std::string& user, const std::string& pass,
                                  const std::string& host, const std::string& port,
                                  std::chrono::milliseconds heartBeat) {
  std::optional<uint16_t> portNumber = dyb::ParsePort(port);
  if (!portNumber) Msg.Fatal("Unable to connect to STOMP Client: ", "invalid port \"", port, "\"");
  stomp::ConnectOptions opts;
  opts.Login = user;
  opts.Passcode = pass;
  opts.HeartBeatSend = heartBeat;
  opts.HeartBeatReceive = heartBeat;
  opts.Extra = {{"client-id", ClientId(user)}};
  opts.Limits = FeedLimits();
  // Why the connection broke, or a message nobody subscribed to: logged before the handler
  // sees the error item. A dropped message is counted first, so that whoever reads the entry
  // finds it counted.
  opts.OnDiagnostic = [](const stomp::Diagnostic& d) {
    if (d.What == stomp::Diagnostic::Kind::UnknownSubscription)
      MetricDropped("unknown subscription");
    Msg.Error("STOMP Client Error: ", d.Text);
  };
  auto conn = stomp::Dial(host, *portNumber, opts);
  if (!conn) Msg.Fatal("Unable to connect to STOMP Client: ", conn.Error());
  Msg.Info("Initialised STOMP Client");
  return std::move(conn).Value();
}

void StompInit(const Configuration& cfg) {
  const auto heartBeat = cfg.NrodDurable
                             ? kDurableHeartBeat
                             : std::chrono::duration_cast<std::chrono::milliseconds>(kHeartBeat);
  Client = dial(cfg.NrodUser, cfg.NrodPass, cfg.NrodHost, cfg.NrodPort, heartBeat);
}

stomp::DecoderLimits FeedLimits() {
  stomp::DecoderLimits limits;
  limits.MaxBodyLength = kMaxBody;
  limits.MaxSkipLength = kMaxSkipped;
  return limits;
}

bool AckMessage(const stomp::Frame& msg) {
  auto acked = Client.load()->Ack(msg);
  if (acked) return true;
  Msg.Error("Unable to acknowledge STOMP message: ", acked.Error());
  return false;
}

void Disconnect(const std::shared_ptr<stomp::Conn>& conn) {
  auto closed = conn->Disconnect();
  Msg.Warn("Disconnected STOMP Client");
  if (!closed) {
    conn->MustDisconnect();
    Msg.Error("STOMP Disconnection failed, forced disconnect");
  }
}
