// The real peers for tests and the loopback helpers for talking to them, in one include:
// FerretDB standing in for MongoDB (mongo_peer.h), an ActiveMQ broker speaking STOMP
// (broker_peer.h), and free ports and plain sockets (loopback.h).
#pragma once

#include "support/broker_peer.h"
#include "support/loopback.h"
#include "support/mongo_peer.h"
#include "support/process.h"
