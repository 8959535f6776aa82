// Prometheus metrics, served on GET /metrics when the metrics_listen setting names an address.
// With the setting empty nothing is served, no thread is started, and every Metric* call is
// one test of a pointer: the other modules call them unconditionally.
//
// The values are counted by the threads that see the events (the handler, the STOMP reader)
// and read by the exposer's thread at scrape time; each metric does its own locking.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "vstp/transactions.h"

struct Configuration;

// Starts the listener when metrics_listen is set. A value that is not host:port, or an
// address that cannot be bound, is Fatal: "Unable to serve metrics on <value>: <reason>".
void InitMetrics(const Configuration& cfg);

// The feed's live figures, read at each scrape from the subscription once there is one:
// planwright_feed_connected and planwright_queue_messages.
void MetricWatchFeed(std::function<bool()> connected, std::function<size_t()> queued);

// A MESSAGE frame came off the subscription (handled or dropped): the last-message time.
void MetricMessageArrived();
// A message was handled: planwright_messages_received_total.
void MetricMessageReceived();
// The transaction type of a handled message, under its label from kTransactions, so no
// outside text becomes a label.
void MetricTransaction(Transaction type);
// A body that could not be read.
void MetricUnreadable();
// A message never handed to the entry actions; reason is one of a fixed set of words, never
// outside text ("unknown subscription", or a client limit's name: "too large", ...), counted
// in snake case as dead letters' reasons are.
void MetricDropped(std::string_view reason);
// A message kept in the dead letters; reason is one of the service's fixed reasons
// ("unreadable", "unknown transaction type", a limit's name), counted in snake case.
void MetricDeadLetter(std::string_view reason);

// What a handled message's outcome counts beside its transaction type: the result of its
// timetable write (planwright_database_writes_total), or a redelivered Create found already
// stored. The handler's table of outcomes names one for each.
enum class MetricEvent { None, InsertOk, InsertError, DeleteOk, DeleteError, AlreadyStored };
void MetricCount(MetricEvent event);

// The time of one timetable write, from MetricWriteStart to its answer.
enum class MetricOp { Insert, Delete };
using MetricTime = std::chrono::steady_clock::time_point;
MetricTime MetricWriteStart();
void MetricWriteTime(MetricOp op, MetricTime started);
