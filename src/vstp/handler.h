// The one task that takes the feed's messages and handles them one after another.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "helpers/metrics.h"
#include "log/log.h"
#include "stomp/conn.h"
#include "vstp/outcome.h"
#include "vstp/transactions.h"

// Messages handled since start; touched by the handler task only.
extern uint64_t count;

// How each outcome closes: one row per Outcome, the handler's rules in one table.
struct Closing {
  Outcome Result;
  Level At;                            // the level of the closing entry
  std::string_view Text;               // its fixed text; empty: the outcome has no entry of its own
  bool WithType;                       // the transaction type as read follows the text
  std::optional<Transaction> Counted;  // planwright_messages_total's label, if counted there
  MetricEvent Event;                   // what else it counts
  bool Kept;                           // kept in the dead letters when they are on
  std::string_view Reason;             // the reason kept under; a skipped one: its limit's name
  // Not kept (dead letters off): this text at Error, then the message id, ", " and the error.
  std::string_view Dropped;
  // Acknowledged when durable: the outcome is final, and the broker must not send the message
  // again. Not final: the handler stops unacknowledged, so it comes again after the restart.
  bool Final;
};

const Closing& ClosingOf(Outcome result);

// Closes one handled message (item.Message, or item itself when it was skipped): logs the
// closing entry, counts it, and keeps it in the dead letters when its row and KeepDeadLetters
// say so. Yields the outcome after that: DeadLetterFailed when the letter could not be
// written. The handler acknowledges the message when durable and ClosingOf(it).Final.
Outcome CloseMessage(const Handled& handled, const stomp::Item& item);

// The outcome as the default mode closes it. It acknowledges nothing, so a refused write there
// is the failed write it has always been, logged as that alone.
Handled InDefaultMode(Handled handled);

// Runs until the subscription ends or handling fails unexpectedly, then ends the process
// 10 seconds later. With durable set (the subscription acknowledges each message), a message
// is acknowledged once its outcome is final, and one that is not (a write the database could
// not be reached for) leaves through the same ending without acknowledging it, so the broker
// sends it again after the restart, ahead of everything later.
[[noreturn]] void RunMessageHandler(const std::shared_ptr<stomp::Subscription>& sub, bool durable);
