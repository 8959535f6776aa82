// The values the service puts on the wire that the broker, the standby and the stored durable
// subscription rely on, each named once (docs/architecture.md, "Kept on purpose": the feed).
// Header-only, so that vstp-publish, built on the STOMP library alone, names the same ones.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The client identity: CONNECT's "client-id" and the durable subscription's
// "activemq.subscriptionName". The broker keeps a durable subscription's messages under it and
// refuses a second connection with it, which is what holds the standby off.
inline std::string ClientId(std::string_view user) { return std::string(user) + "-mq-client"; }

// The durable subscription's "activemq.prefetchSize": the broker dispatches no more
// unacknowledged messages than this, so it is also how many may come again, first, after a
// restart (the handler's redelivery window).
inline constexpr size_t kPrefetchWindow = 16;

// SUBSCRIBE's "id" ("1") and DISCONNECT's "receipt" ("2") are the STOMP client's counter of
// subscription ids and receipts, as the service takes one subscription and then disconnects;
// the receipt is the number after the subscription's id (stomp/conn.h).
