#include "vstp/handler.h"

#include <array>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "helpers/notify.h"
#include "messaging/client.h"
#include "messaging/wire.h"
#include "pkg/database/instant.h"
#include "vstp/actions.h"
#include "vstp/dead_letters.h"
#include "vstp/parser.h"

uint64_t count = 0;

// Converts one message and applies its entry action, as the delivery says (see Delivery).
// Static rather than in the anonymous namespace: the log's stacks name it "handle", as they
// always have.
static Handled handle(const stomp::Frame& msg, const Delivery& delivery);

namespace {

using enum Outcome;
constexpr std::optional<Transaction> kNotCounted = std::nullopt;
constexpr std::string_view kRefusedDropped =
    "Message refused by the database, dropped: message-id ";

// In the order of Outcome, so a row is found by its index (checked below).
constexpr std::array<Closing, 13> kClosings = {{
    // Result, At, Text, WithType, Counted, Event, Kept, Reason, Dropped, Final
    {Stored, Level::Info, "Database entry created", false, Transaction::Create,
     MetricEvent::InsertOk, false, "", "", true},
    {AlreadyStored, Level::Info, "Database entry already stored", false, Transaction::Create,
     MetricEvent::AlreadyStored, false, "", "", true},
    {Deleted, Level::Info, "Database entry deleted", false, Transaction::Delete,
     MetricEvent::DeleteOk, false, "", "", true},
    {UpdateLogged, Level::Info, "", false, Transaction::Update, MetricEvent::None, false, "", "",
     true},
    // Of no use however often it comes: final, once kept.
    {UnknownType, Level::Error, "Unknown transaction type: ", true, Transaction::Unknown,
     MetricEvent::None, true, kUnknownTransactionType, "", true},
    {Unreadable, Level::Error, "Unknown transaction type: ", true, Transaction::Unknown,
     MetricEvent::None, true, kUnreadable, "", true},
    // Never readable, so final once kept: it must not stop every restart in turn. Its entry
    // names its limit (logSkipped).
    {Skipped, Level::Error, "", false, kNotCounted, MetricEvent::None, true, "", "", true},
    // An outage, or a failure not known for a refusal: the message comes again after the
    // restart.
    {WriteFailed, Level::Error, "Database entry failed, skipped service", false,
     Transaction::Create, MetricEvent::InsertError, false, "", "", false},
    {DeleteFailed, Level::Error, "Database deletion failed, skipped deletion", false,
     Transaction::Delete, MetricEvent::DeleteError, false, "", "", false},
    // Nothing written: the broker sends it again, to this instance after its restart or to the
    // one that now holds the subscription.
    {Withheld, Level::Error, "STOMP connection may be lost, entry left for redelivery", false,
     kNotCounted, MetricEvent::None, false, "", "", false},
    // Refused however often it comes, so final once kept or logged: sent again, it would stop
    // every restart in turn. Counted as failed writes, as they are.
    {InsertRefused, Level::Error, "Database entry failed, skipped service", false,
     Transaction::Create, MetricEvent::InsertError, true, kRefusedByTheDatabase, kRefusedDropped,
     true},
    {DeleteRefused, Level::Error, "Database deletion failed, skipped deletion", false,
     Transaction::Delete, MetricEvent::DeleteError, true, kRefusedByTheDatabase, kRefusedDropped,
     true},
    // Logged as a failed insert where the write failed.
    {DeadLetterFailed, Level::Error, "", false, kNotCounted, MetricEvent::None, false, "", "",
     false},
}};

constexpr bool inOrder() {
  for (size_t i = 0; i < kClosings.size(); ++i) {
    if (static_cast<size_t>(kClosings[i].Result) != i) return false;
  }
  return kClosings.back().Result == DeadLetterFailed;
}
static_assert(inOrder(), "kClosings must list every Outcome in the enum's order");

// Asked before each write of a durable message.
bool feedMayBeDropped() { return Client.load()->MayBeDropped(); }

std::string headerOf(const stomp::Frame& msg, std::string_view name) {
  const std::string* v = msg.Get(name);
  return v ? *v : "";
}

// A message past one of the client's limits, which it read past rather than end the connection.
void logSkipped(const stomp::Item& item) {
  MetricDropped(stomp::LimitName(item.Skipped));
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

// The closing entry's message: the row's text, and the transaction type after it when the row
// says so.
std::string closingText(const Closing& row, const Handled& handled) {
  std::string text(row.Text);
  if (row.WithType) text += handled.Type;
  return text;
}

// The key of a dropped deletion on standard output, so it can be done by hand.
void printKey(const database::DeleteQuery& key) {
  std::string line = "{TrainUid:" + key.TrainUid +
                     " ScheduleStartDate:" + database::FormatInstant(key.ScheduleStartDate) +
                     " StpIndicator:" + key.StpIndicator + "}\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// The dead letter of a message not used, under its row's reason; false when its write failed.
// An unknown type's error is its closing entry, an unreadable body's its reading error, a
// refused one's the database's reason. A skipped message is kept under its limit's name, a body
// read past as its length.
bool keep(const Closing& row, const Handled& handled, const stomp::Item& item,
          std::string_view entry) {
  if (handled.Result == Skipped) {
    std::string_view reason = stomp::LimitName(item.Skipped);
    std::string_view error = item.Skipped == stomp::Limit::Body ? "body too large" : reason;
    std::optional<size_t> readPast;
    if (item.BodyDropped) readPast = item.BodyLength;
    return KeepDeadLetter(item.Message, reason, error, readPast);
  }
  return KeepDeadLetter(item.Message, row.Reason,
                        handled.Result == UnknownType ? entry : handled.Error);
}

// Takes messages until the queue ends, or, when durable, until an outcome is not final.
void takeMessages(stomp::Subscription& sub, bool durable) {
  size_t taken = 0;
  while (auto item = sub.Next()) {
    if (item->IsError) {
      Msg.Error("STOMP Message Error: ", item->Error);
      continue;
    }
    // The broker carries no mark on a message it sends again. Only a message dispatched and
    // not acknowledged can come again, the broker dispatches no more of those than its
    // prefetch window, and it sends them first after the SUBSCRIBE: so the first window's
    // worth may be redeliveries, and nothing later. And right before a durable write the
    // connection is asked after: the broker may have dropped it meanwhile and handed the
    // message to another subscriber.
    Delivery delivery;
    if (durable) delivery = {taken++ < kPrefetchWindow, feedMayBeDropped};
    if (durable && Client.load()->Ended()) {
      // It can no longer be acknowledged, so the broker sends it again after the restart;
      // handling it now would only store it twice.
      continue;
    }
    MetricMessageArrived();
    // The watchdog covers a dead-letter write as it covers an insert.
    NotifyHandling();
    Handled handled = HandledAs(Skipped);
    if (item->Skipped == stomp::Limit::None) {
      Msg.Info("STOMP Message Received");
      handled = handle(item->Message, delivery);
      if (!durable) handled = InDefaultMode(std::move(handled));
    }
    const Outcome closed = CloseMessage(handled, *item);
    NotifyHandled(count, sub.Queued() == 0);
    if (!durable) continue;
    if (!ClosingOf(closed).Final) return;
    AckMessage(item->Message);
  }
}

}  // namespace

const Closing& ClosingOf(Outcome result) { return kClosings[static_cast<size_t>(result)]; }

Outcome CloseMessage(const Handled& handled, const stomp::Item& item) {
  const Closing& row = ClosingOf(handled.Result);
  const std::string entry = closingText(row, handled);
  if (handled.Result == Skipped) {
    logSkipped(item);
  } else if (!entry.empty()) {
    if (row.At == Level::Info) {
      Msg.Info(entry);
    } else {
      Msg.Error(entry);
    }
  }
  if (handled.Result == DeleteFailed || handled.Result == DeleteRefused) printKey(handled.Key);
  if (row.Counted) MetricTransaction(*row.Counted);
  MetricCount(row.Event);
  if (row.Kept && KeepDeadLetters) {
    if (!keep(row, handled, item, entry)) return DeadLetterFailed;
  } else if (!row.Dropped.empty()) {
    Msg.Error(row.Dropped, headerOf(item.Message, "message-id"), ", ", handled.Error);
  }
  return handled.Result;
}

Handled InDefaultMode(Handled handled) {
  if (handled.Result == InsertRefused) handled.Result = WriteFailed;
  if (handled.Result == DeleteRefused) handled.Result = DeleteFailed;
  return handled;
}

static Handled handle(const stomp::Frame& msg, const Delivery& delivery) {
  ++count;
  MetricMessageReceived();
  Msg.Info("Messages since started: ", count);
  std::string_view body = msg.Body;
  dyb::Result<> read;
  database::Service entry = unmarshalData(body, &read);
  if (!read) MetricUnreadable();
  Handled handled = processEntryType(std::move(entry), delivery);
  // A body that did not read ends here too (with no type, or a type read wrong), and is kept
  // for its reading error.
  if (handled.Result == UnknownType && !read) {
    handled.Result = Unreadable;
    handled.Error = read.Error();
  }
  return handled;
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
