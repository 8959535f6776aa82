// demo-peers: the test peers for people rather than tests.
//
//   demo-peers serve ENVFILE   starts FerretDB and ActiveMQ on free loopback ports, writes
//                              their settings to ENVFILE as shell assignments, prints "ready",
//                              and runs until SIGTERM or SIGINT; both peers stop with it.
//                              With DEMO_PEERS_PERSISTENT=1 the broker keeps persistent messages
//                              and durable subscriptions in a store. For the benchmarks' faults:
//                              SIGUSR1 kills the broker (SIGKILL) and starts it again, SIGHUP
//                              stops it (SIGTERM) and starts it again, each then printing
//                              "broker restarted"; SIGUSR2 kills FerretDB ("database stopped")
//                              or, when it is stopped, starts it again ("database started").
//   demo-peers database ENVFILE
//                              the same with FerretDB alone (its MONGO_* settings), on the
//                              backend DYB_TEST_BACKEND names (SQLite by default).
//   demo-peers dump URI COLL   prints the documents of daybrook.COLL, one JSON line each.
#include <mongoc/mongoc.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "support/peers.h"
#include "support/service.h"

namespace {

// FerretDB alone until SIGTERM or SIGINT, for the tests of the timetable server.
int serveDatabase(const std::string& envFile) {
  MongoPeer mongo;
  std::string err;
  if (!StartMongo(mongo, &err)) {
    std::fprintf(stderr, "demo-peers: FerretDB did not start: %s\n", err.c_str());
    return 1;
  }
  {
    std::ofstream out(envFile, std::ios::trunc);
    out << "MONGO_PORT=" << mongo.Port << "\nMONGO_USER=" << mongo.User
        << "\nMONGO_PASS=" << mongo.Password << "\nMONGO_URI='" << mongo.Uri
        << "'\nMONGO_DIR=" << mongo.Dir << "\n";
  }
  std::printf("ready\n");
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  StopMongo(mongo);
  return 0;
}

int serve(const std::string& envFile) {
  MongoPeer mongo;
  BrokerPeer broker;
  const char* persistent = getenv("DEMO_PEERS_PERSISTENT");
  broker.Persistent = persistent != nullptr && std::string(persistent) == "1";
  std::string err;
  if (!StartMongo(mongo, &err)) {
    std::fprintf(stderr, "demo-peers: FerretDB did not start: %s\n", err.c_str());
    return 1;
  }
  if (!StartBroker(broker, &err)) {
    std::fprintf(stderr, "demo-peers: ActiveMQ did not start: %s\n", err.c_str());
    StopMongo(mongo);
    return 1;
  }
  {
    std::ofstream out(envFile, std::ios::trunc);
    out << "MONGO_PORT=" << mongo.Port << "\nMONGO_USER=" << mongo.User
        << "\nMONGO_PASS=" << mongo.Password << "\nMONGO_URI='" << mongo.Uri
        << "'\nMONGO_DIR=" << mongo.Dir << "\nBROKER_PORT=" << broker.Port
        << "\nBROKER_USER=" << broker.User << "\nBROKER_PASS=" << broker.Password
        << "\nBROKER_DIR=" << broker.Dir << "\n";
  }
  std::printf("ready\n");
  std::fflush(stdout);

  // Wait for SIGTERM or SIGINT, doing the faults asked for meanwhile.
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGHUP}) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  auto say = [](const char* what) {
    std::printf("%s\n", what);
    std::fflush(stdout);
  };
  for (;;) {
    sigwait(&set, &sig);
    if (sig == SIGTERM || sig == SIGINT) break;
    if (sig == SIGUSR1 || sig == SIGHUP) {
      StopBroker(broker, sig == SIGUSR1 ? SIGKILL : SIGTERM);
      if (!StartBroker(broker, &err)) {
        std::fprintf(stderr, "demo-peers: ActiveMQ did not start again: %s\n", err.c_str());
      }
      say("broker restarted");
    } else if (mongo.Pid > 0) {
      StopMongo(mongo, SIGKILL);
      say("database stopped");
    } else {
      if (!StartMongo(mongo, &err)) {
        std::fprintf(stderr, "demo-peers: FerretDB did not start again: %s\n", err.c_str());
      }
      say("database started");
    }
  }
  StopBroker(broker);
  StopMongo(mongo);
  return 0;
}

int dump(const std::string& uri, const std::string& collection) {
  std::string err;
  auto docs = FindDocuments(uri, collection, "{}", &err);
  if (!err.empty()) {
    std::fprintf(stderr, "demo-peers: cannot read daybrook.%s: %s\n", collection.c_str(),
                 err.c_str());
    return 1;
  }
  for (const auto& d : docs) std::printf("%s\n", d.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  mongoc_init();
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve" && argc == 3) return serve(argv[2]);
  if (cmd == "database" && argc == 3) return serveDatabase(argv[2]);
  if (cmd == "dump" && argc == 4) return dump(argv[2], argv[3]);
  std::fprintf(
      stderr,
      "usage: demo-peers serve ENVFILE | demo-peers database ENVFILE | demo-peers dump URI "
      "COLLECTION\n");
  return 2;
}
