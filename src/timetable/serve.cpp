#include "timetable/serve.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "dbAccess/client.h"
#include "helpers/http_server.h"
#include "log/log.h"
#include "pkg/timetable/rules.h"
#include "timetable/server.h"

namespace {

[[noreturn]] void failed(const std::string& text) {
  std::fprintf(stderr, "planwright-timetable: %s\n", text.c_str());
  std::exit(1);
}

}  // namespace

void ServeTimetableUntilStopped(const Configuration& cfg, const ListenAddress& address) {
  // Blocked before the database client's and the server's threads start, so that sigwait
  // below is what takes them.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  // Found now, so that a machine without the time-zone data fails here with the reason rather
  // than at the first answer.
  if (dyb::Result<> zone = timetable::LoadLondonZone(); !zone) failed(zone.Error());
  dyb::Result<dyb::UniqueFd> listener = BindListener(address);
  if (!listener) failed("cannot serve on " + ListeningPort(address) + ": " + listener.Error());
  ListenAddress bound = address;
  bound.Port = BoundPort(*listener);

  InitDataAccess(cfg);
  dyb::Result<> started = ServeTimetable(std::move(listener).Value());
  if (!started) failed("cannot serve on " + ListeningPort(bound) + ": " + started.Error());
  Msg.Info("Serving the timetable on http://", ListeningPort(bound), "/");

  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  Msg.Info("Received ", sig == SIGTERM ? "SIGTERM" : "SIGINT", ": stopping");
  // Answers still being made fail from here on with "client is disconnected"; their clients
  // go with the process.
  CloseMongoClient();
  Msg.Info("Stopped");
  std::fflush(nullptr);
  // No static destructors: the server's threads are still running.
  ::_exit(0);
}
