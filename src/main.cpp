// The entry point: start-up in a fixed order, the signal watcher and the orderly shutdown.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

#include "cif/initialise.h"
#include "dbAccess/access.h"
#include "dbAccess/client.h"
#include "dbAccess/index.h"
#include "helpers/config.h"
#include "helpers/config_loader.h"
#include "helpers/metrics.h"
#include "helpers/notify.h"
#include "helpers/stop_signal.h"
#include "log/log.h"
#include "messaging/client.h"
#include "vstp/subscribe.h"

namespace {

// Signal delivery goes through a queue of one slot: the first signal fills it and wakes the
// watcher; any later one finds it full and is dropped.
int signalPipe[2] = {-1, -1};
std::atomic<bool> signalSlotFull{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void onSignal(int sig) {
  if (signalSlotFull.exchange(true)) return;
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
}

const char* signalName(int sig) { return sig == SIGINT ? "interrupt" : "terminated"; }

void cleanup(const Configuration& cfg, StopSignal& stop) {
  NotifyStopping();
  Msg.Debug("Cleaning up open connections");
  // Empty when a signal comes while start-up is still dialling.
  if (std::shared_ptr<stomp::Conn> conn = Client.load(); cfg.VstpOn && conn) {
    Msg.Info("Closing STOMP Client");
    Disconnect(conn);
  }
  if (MongoClient) {
    Msg.Info("Closing MongoDB Client");
    CloseMongoClient();
  }
  Msg.Info("Signalling to other goroutines");
  stop.Close();
  Msg.Info("Program ready to exit");
  Msg.Sync();
}

[[noreturn]] void handleSignals(const Configuration& cfg, StopSignal& stop) {
  unsigned char sig = 0;
  for (;;) {
    ssize_t n = ::read(signalPipe[0], &sig, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    Msg.Fatal("Unable to watch for signals");
  }
  Msg.Warn("Signal received: ", signalName(sig));
  cleanup(cfg, stop);
  std::fflush(stdout);
  // Other threads may still be running; skip static destructors.
  ::_exit(1);
}

// From here on SIGINT and SIGTERM are caught for the whole process, whichever thread the
// kernel picks to deliver them to.
void startSignalWatcher(const Configuration& cfg, StopSignal& stop) {
  if (::pipe2(signalPipe, O_CLOEXEC) != 0) Msg.Fatal("Unable to watch for signals");
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  std::thread([&cfg, &stop] { handleSignals(cfg, stop); }).detach();
}

}  // namespace

int main() {
  InitRuntime();
  InitLogger();  // also ignores SIGPIPE, before its first write

  auto loaded = LoadConfig();
  if (!loaded) {
    std::printf("Error loading configuration %s\n", loaded.Error().c_str());
    std::fflush(stdout);
    return 0;
  }
  static const Configuration cfg = std::move(loaded).Value();
  cfg.PrintConfig();
  Msg.Info("Initialised Daybrook planwright ", kServiceVersion);
  // Before the database and the feed: a bad address fails at once, with nothing connected.
  InitMetrics(cfg);

  InitDataAccess(cfg);
  std::string unreachable;
  PushVersionToDb(&unreachable);
  EnsureTimetableIndex(unreachable);

  static StopSignal stop;
  startSignalWatcher(cfg, stop);
  InitBackgroundTask(cfg, stop);
  StartWatchdog();

  if (cfg.VstpOn) {
    StompInit(cfg);
    Subscribe(cfg);
  }
  NotifyReady();
  stop.Wait();
  for (;;) ::pause();
}
