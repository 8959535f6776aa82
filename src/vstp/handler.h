// The one task that takes the feed's messages and handles them one after another.
#pragma once

#include <cstdint>
#include <memory>

#include "stomp/conn.h"

// Messages handled since start; touched by the handler task only.
extern uint64_t count;

// Runs until the subscription ends or handling fails unexpectedly, then ends the process
// 10 seconds later. With durable set (the subscription acknowledges each message), a message
// is acknowledged once its entry action is done with it, and a failed database write leaves
// through the same ending without acknowledging it, so the broker sends it again after the
// restart, ahead of everything later. A message not used (unreadable, of an unknown type, or
// too large) is kept in the dead letters first when KeepDeadLetters is set.
[[noreturn]] void RunMessageHandler(const std::shared_ptr<stomp::Subscription>& sub, bool durable);
