// Running the service binary against the test peers, and reading back what it stored.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "stomp/frame.h"
#include "support/peers.h"
#include "support/process.h"
#include "support/sample.h"

// The environment for build/planwright: database settings from mongo, feed settings from the
// broker (VSTP on) or VSTP off when broker is null, an empty configuration folder, UTC times.
Environment ServiceEnv(const MongoPeer& mongo, const BrokerPeer* broker);
// The same with the feed pointed at any STOMP endpoint on loopback.
Environment ServiceEnvForFeed(const MongoPeer& mongo, int feedPort, const std::string& user,
                              const std::string& pass);

// Starts build/planwright with env; fails the test when it cannot start.
void StartService(ChildProcess& child, const Environment& env);
// Sends sig to the service once it catches SIGINT and SIGTERM. Until its signal watcher is set
// up, after the version record, either signal ends it at once with status 143 and no cleanup;
// a log entry such as "Version up to date in Database" comes before that point, so waiting for
// it alone races the watcher on a slow machine. False when the service exited first or did not
// catch them within the timeout.
bool SignalService(ChildProcess& service, int sig,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Documents of daybrook.<collection> matching a JSON filter, as relaxed extended JSON, in
// natural order. Empty on error (err set).
std::vector<std::string> FindDocuments(const std::string& uri, const std::string& collection,
                                       const std::string& filterJson, std::string* err = nullptr);
// Polls until exactly `want` documents match, or the timeout passes; returns the last count.
long WaitForDocumentCount(const std::string& uri, const std::string& collection,
                          const std::string& filterJson, long want,
                          std::chrono::milliseconds timeout);

// Publishes bodies to a destination on the broker with the feed user, confirmed by receipt.
bool PublishBodies(const BrokerPeer& broker, const std::vector<std::string>& bodies,
                   std::string* err, const std::string& destination = "/topic/VSTP_ALL",
                   const std::vector<stomp::Header>& headers = {});

// Log messages (without timestamps, levels or stacks) in order, from a captured stderr.
std::vector<std::string> LogMessages(const std::string& stderrText);
// The index of the first message at or after `from` that starts with prefix, or -1.
int FindMessage(const std::vector<std::string>& messages, const std::string& prefix, int from = 0);
// Whether the captured stderr has a message starting with each prefix, each after the one
// before.
bool MessagesInOrder(const std::string& stderrText, const std::vector<std::string>& prefixes);
// The handler's way out once the feed connection is lost, in the order it logs it.
inline const std::vector<std::string> kEndAfterLostConnection = {
    "STOMP Message Error: connection closed", "GOROUTINE: VSTP Message Handler Stopped",
    "GOROUTINE: VSTP Message Handler Failed"};

// Topic messages published before the broker has the service's subscription are lost, and
// the service does not wait for the broker to confirm it. Publishes a harmless probe body
// until the service logs that it received one. False at the timeout.
bool WaitUntilSubscribed(ChildProcess& service, const BrokerPeer& broker,
                         std::chrono::milliseconds timeout);
