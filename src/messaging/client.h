// The service's one STOMP connection to the feed's broker.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "helpers/config_loader.h"
#include "stomp/conn.h"

// Set once by StompInit, never replaced or cleared. Atomic because the signal watcher is
// already running while start-up dials, and a signal then reads it from the watcher's thread.
extern std::atomic<std::shared_ptr<stomp::Conn>> Client;

// Opens the connection, asking for heart-beats at heartBeat both ways (0: none); what is
// then sent and awaited follows the broker's reply. Any failure is Fatal.
std::shared_ptr<stomp::Conn> dial(const std::string& user, const std::string& pass,
                                  const std::string& host, const std::string& port,
                                  std::chrono::milliseconds heartBeat);
// The decoder's limits for the feed: a body over 1 MiB is read past and the message skipped, a
// message that reads past more than 128 MiB ends the connection, and the library's defaults
// for header lines hold.
stomp::DecoderLimits FeedLimits();
// Connects with the feed credentials and stores the connection in Client.
void StompInit(const Configuration& cfg);
// Acknowledges a MESSAGE of the durable subscription on Client; a failure is logged. Nothing
// is lost by one: the broker sends the message again after the restart.
bool AckMessage(const stomp::Frame& msg);
// Disconnects conn (never null) with a receipt, forcing the close when that fails.
void Disconnect(const std::shared_ptr<stomp::Conn>& conn);
