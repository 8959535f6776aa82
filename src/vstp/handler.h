// The one task that takes the feed's messages and handles them one after another.
#pragma once

#include <cstdint>
#include <memory>

#include "stomp/conn.h"

// Messages handled since start; touched by the handler task only.
extern uint64_t count;

// Runs until the subscription ends or handling fails unexpectedly, then ends the process
// 10 seconds later.
[[noreturn]] void RunMessageHandler(std::shared_ptr<stomp::Subscription> sub);
// Converts one message and applies its entry action.
void handle(const stomp::Frame& msg);
