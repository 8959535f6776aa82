#include "vstp/handler.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "helpers/metrics.h"
#include "helpers/notify.h"
#include "log/log.h"
#include "messaging/client.h"
#include "vstp/actions.h"
#include "vstp/dead_letters.h"
#include "vstp/parser.h"

uint64_t count = 0;

// Converts one message and applies its entry action; false when its database write failed.
// mayBeRedelivery: see processEntryType. With dead letters kept, a message of no known
// transaction type is written to them too, and false then means that write failed.
// Static rather than in the anonymous namespace: the log's stacks name it "handle", as they
// always have.
static bool handle(const stomp::Frame& msg, bool mayBeRedelivery);

namespace {

std::string headerOf(const stomp::Frame& msg, std::string_view name) {
  const std::string* v = msg.Get(name);
  return v ? *v : "";
}

// A message past one of the client's limits, which it read past rather than end the connection.
void logSkipped(const stomp::Item& item) {
  // The limit's name in snake case: too_large, too_many_headers, header_line_too_long.
  std::string reason = stomp::LimitName(item.Skipped);
  for (char& c : reason) {
    if (c == ' ') c = '_';
  }
  MetricDropped(reason);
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

// Keeps a skipped message under its limit's name; a body read past is kept as its length.
bool keepSkipped(const stomp::Item& item) {
  std::string_view reason = stomp::LimitName(item.Skipped);
  std::string_view error = item.Skipped == stomp::Limit::Body ? "body too large" : reason;
  std::optional<size_t> readPast;
  if (item.BodyDropped) readPast = item.BodyLength;
  return KeepDeadLetter(item.Message, reason, error, readPast);
}

// Takes messages until the queue ends, or, when durable, until a write fails.
void takeMessages(stomp::Subscription& sub, bool durable) {
  size_t taken = 0;
  while (auto item = sub.Next()) {
    if (item->IsError) {
      Msg.Error("STOMP Message Error: ", item->Error);
      continue;
    }
    // The broker carries no mark on a message it sends again. Only a message dispatched and
    // not acknowledged can come again, the broker dispatches no more of those than the queue
    // holds, and it sends them first after the SUBSCRIBE: so the first window's worth may be
    // redeliveries, and nothing later.
    const bool mayBeRedelivery = durable && taken++ < stomp::kQueueCapacity;
    if (durable && Client.load()->Ended()) {
      // It can no longer be acknowledged, so the broker sends it again after the restart;
      // handling it now would only store it twice.
      continue;
    }
    MetricMessageArrived();
    // The watchdog covers a dead-letter write as it covers an insert.
    NotifyHandling();
    bool done;
    if (item->Skipped != stomp::Limit::None) {
      // Never readable, so it is acknowledged (once kept): it must not stop every restart in
      // turn.
      logSkipped(*item);
      done = !KeepDeadLetters || keepSkipped(*item);
    } else {
      Msg.Info("STOMP Message Received");
      done = handle(item->Message, mayBeRedelivery);
    }
    NotifyHandled(count, sub.Queued() == 0);
    if (!durable) continue;
    if (!done) return;
    AckMessage(item->Message);
  }
}

}  // namespace

static bool handle(const stomp::Frame& msg, bool mayBeRedelivery) {
  ++count;
  MetricMessageReceived();
  Msg.Info("Messages since started: ", count);
  std::string_view body = msg.Body;
  dyb::Result<> read;
  database::Service entry = unmarshalData(body, &read);
  if (!KeepDeadLetters || KnownTransactionType(entry.TransactionType)) {
    return processEntryType(std::move(entry), mayBeRedelivery);
  }
  // Not used: logged as an unknown type as ever, then kept. A body that did not read ends
  // here too (with no type, or a type read wrong), and is kept for its reading error.
  std::string unknown = "Unknown transaction type: " + entry.TransactionType;
  processEntryType(std::move(entry));
  if (!read) return KeepDeadLetter(msg, kUnreadable, read.Error());
  return KeepDeadLetter(msg, kUnknownTransactionType, unknown);
}

void RunMessageHandler(const std::shared_ptr<stomp::Subscription>& sub, bool durable) {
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
