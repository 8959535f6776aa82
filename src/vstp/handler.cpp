#include "vstp/handler.h"

#include <exception>
#include <string_view>
#include <thread>

#include "helpers/notify.h"
#include "log/log.h"
#include "messaging/client.h"
#include "vstp/actions.h"
#include "vstp/parser.h"

uint64_t count = 0;

namespace {

std::string headerOf(const stomp::Frame& msg, std::string_view name) {
  const std::string* v = msg.Get(name);
  return v ? *v : "";
}

// A message past one of the client's limits, which it read past rather than end the connection.
void logSkipped(const stomp::Item& item) {
  std::string id = headerOf(item.Message, "message-id");
  switch (item.Skipped) {
    case stomp::Limit::Headers:
      Msg.Error("STOMP message with too many headers, dropped: message-id ", id, ", ",
                item.SkippedSize, " headers");
      break;
    case stomp::Limit::HeaderLine:
      Msg.Error("STOMP message header line too long, dropped: message-id ", id, ", ",
                item.SkippedSize, " bytes");
      break;
    default:
      Msg.Error("STOMP message too large, dropped: message-id ", id, ", ", item.SkippedSize,
                " bytes");
  }
}

// Takes messages until the queue ends, or, when durable, until a write fails.
void takeMessages(stomp::Subscription& sub, bool durable) {
  while (auto item = sub.Next()) {
    if (item->IsError) {
      Msg.Error("STOMP Message Error: ", item->Error);
      continue;
    }
    if (durable && Client->Ended()) {
      // It can no longer be acknowledged, so the broker sends it again after the restart;
      // handling it now would only store it twice.
      continue;
    }
    if (item->Skipped != stomp::Limit::None) {
      // Never readable, so it is acknowledged: it must not stop every restart in turn.
      logSkipped(*item);
      if (durable) AckMessage(item->Message);
      continue;
    }
    Msg.Info("STOMP Message Received");
    NotifyHandling();
    bool done = handle(item->Message);
    NotifyHandled(count, sub.Queued() == 0);
    if (!durable) continue;
    if (!done) return;
    AckMessage(item->Message);
  }
}

}  // namespace

bool handle(const stomp::Frame& msg) {
  ++count;
  Msg.Info("Messages since started: ", count);
  std::string_view body = msg.Body;
  return processEntryType(unmarshalData(body));
}

void RunMessageHandler(std::shared_ptr<stomp::Subscription> sub, bool durable) {
  Msg.Debug("GOROUTINE: VSTP Message Handler Started");
  try {
    takeMessages(*sub, durable);
  } catch (const std::exception& e) {
    Msg.Error("VSTP Message Handler failed unexpectedly: ", e.what());
  } catch (...) {
    Msg.Error("VSTP Message Handler failed unexpectedly: unknown exception");
  }
  // The supervisor restarts the process.
  Msg.Warn("GOROUTINE: VSTP Message Handler Stopped");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  Msg.Fatal("GOROUTINE: VSTP Message Handler Failed");
}
