// planwright-timetable serve: the timetable server on its address until SIGTERM or SIGINT.
#pragma once

#include "helpers/config_loader.h"
#include "helpers/listen_address.h"

// Opens the database client, binds address and serves (timetable/server.h) until SIGTERM or
// SIGINT, then closes the client and ends the process with status 0. A listener that cannot be
// bound ends it with status 1 and one line on standard error ("planwright-timetable: ...").
// Call it before any other thread starts: it blocks both signals for the whole process.
[[noreturn]] void ServeTimetableUntilStopped(const Configuration& cfg,
                                             const ListenAddress& address);
