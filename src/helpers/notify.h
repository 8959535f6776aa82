// Telling systemd how the service is doing: readiness, the start of the shutdown, a status line
// with the count of messages handled, and watchdog pings for as long as the message handler is
// not stuck. Outside systemd (NOTIFY_SOCKET unset) nothing is sent.
#pragma once

#include <cstdint>

// READY=1: subscribed to the feed, or fully started with VSTP ingestion off.
void NotifyReady();
// STOPPING=1: the orderly shutdown has begun.
void NotifyStopping();
// The handler has taken a message and starts on it.
void NotifyHandling();
// The handler is done with its message; count is the messages handled since start. The status
// line is sent when nothing more waits (caughtUp) or a second has passed since the last one, so
// a burst costs no datagram per message.
void NotifyHandled(uint64_t count, bool caughtUp);
// When systemd asks for pings (WATCHDOG_USEC), starts the thread that sends WATCHDOG=1 at half
// that interval while the handler waits for a message or has been on its current one for less
// than the whole interval. Otherwise does nothing.
void StartWatchdog();
