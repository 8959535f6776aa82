// planwright-cif: imports the SCHEDULE feed's files (a full extract, then one update a night)
// into the timetable beside the VSTP services, fetches them from the feed, and shows the
// imports recorded. It reads the service's settings the way the service does (environment,
// then files under the configuration directory, then defaults); import and status need only
// the database's, fetch and sync the feed's login too.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cif/import.h"
#include "cif/metrics_file.h"
#include "cif/progress_line.h"
#include "cif/state_dir.h"
#include "cif/stop.h"
#include "cif/sync.h"
#include "dbAccess/cif_imports.h"
#include "dbAccess/cif_lease.h"
#include "dbAccess/client.h"
#include "helpers/config_loader.h"
#include "log/escape.h"
#include "log/log.h"
#include "tools/command_line.h"
#include "tools/time_text.h"

namespace {

const char* kUsage =
    "usage: planwright-cif import [--force] [--metrics-file PATH] FILE\n"
    "       planwright-cif fetch [--force] [--metrics-file PATH] full | update DAY\n"
    "       planwright-cif sync [--metrics-file PATH]\n"
    "       planwright-cif status\n"
    "  import   imports one SCHEDULE file, gzip or plain: a full file replaces every CIF\n"
    "           schedule and TIPLOC, an update applies its records when its sequence follows\n"
    "           the last complete import's\n"
    "  fetch    downloads the full file, or DAY's update (mon ... sun), from the feed and\n"
    "           imports it\n"
    "  sync     applies the feed's update files that follow the last complete import, or the\n"
    "           full file when nothing was imported yet, the chain of updates is broken, or\n"
    "           the last full import is over DYB_CIF_FULL_EVERY_DAYS days old (default 7)\n"
    "  status   one line per recorded import, oldest first\n"
    "  --force  apply an update whatever its sequence\n"
    "  --metrics-file PATH\n"
    "           write the run's outcome there for Prometheus's textfile collector\n";

// The command line after parseArgs has checked it. File is set for import alone, and Day only for
// "fetch update DAY".
struct Options {
  std::string Command;
  std::string File;  // import
  std::string Day;   // fetch: empty for the full file
  // Empty means not given, and run then falls back to the path in the settings.
  std::string MetricsFile;
  bool Force = false;
};

// Leaves through std::exit, so the caller's locals are not destroyed; whatever must be closed or
// written has to be done before the call.
[[noreturn]] void fail(int status, const std::string& text) {
  FailCommand("planwright-cif", status, text);
}

// Works in two passes: the loop takes the options and gathers the bare words, then the words are
// matched against the command. Options may therefore stand before or after the words: "fetch
// --force update mon" and "fetch update mon --force" give the same result.
Options parseArgs(int argc, char** argv) {
  Options o;
  o.Command =
      CommandWord(argc, argv, "planwright-cif", kUsage, {"import", "fetch", "sync", "status"});
  std::vector<std::string> words;
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // status takes no options and sync no --force; given there, they fall through to the last
    // branch and exit with 2.
    const bool runs = o.Command != "status";
    if (runs && o.Command != "sync" && a == "--force") {
      o.Force = true;
    } else if (runs && a == "--metrics-file" && i + 1 < argc) {
      // Takes the next argument whatever it looks like, even one starting with a dash. With
      // nothing after it, --metrics-file is itself reported as unexpected.
      o.MetricsFile = argv[++i];
    } else if (!a.empty() && a[0] != '-') {
      words.push_back(a);
    } else {
      fail(2, "unexpected argument " + a + "\n" + kUsage);
    }
  }
  if (o.Command == "import" && words.size() == 1) {
    o.File = words[0];
  } else if (o.Command == "fetch" && words.size() == 1 && words[0] == "full") {
  } else if (o.Command == "fetch" && words.size() == 2 && words[0] == "update" &&
             IsCifDay(words[1])) {
    // The "full" branch above is empty on purpose: Day stays empty, and that is how run asks for
    // the full file.
    o.Day = words[1];
  } else if (o.Command == "import" && words.empty()) {
    fail(2, std::string("no FILE given\n") + kUsage);
  } else if (o.Command == "fetch") {
    fail(2, std::string("fetch takes full, or update and a day from mon to sun\n") + kUsage);
  } else if (!words.empty()) {
    fail(2, "unexpected argument " + words[0] + "\n" + kUsage);
  }
  return o;
}

// Text from the database, safe on a terminal.
std::string printable(const std::string& s) { return logdetail::Escaped(s); }

void status() {
  dyb::Result<std::vector<CifImportRecord>> found = ListCifImports();
  if (!found) fail(1, "cannot read the record of imports: " + found.Error());
  // The columns of earlier versions keep their places; the association counts come after them.
  std::printf(
      "started\tfinished\ttype\tsequence\theader time\toutcome\tcreated\treplaced\tdeleted\t"
      "tiplocs\tassociations\tskipped\tfile\terror\tassociations created\t"
      "associations replaced\tassociations deleted\n");
  for (const CifImportRecord& r : *found) {
    const CifCounts& c = r.Counts;
    std::printf(
        "%s\t%s\t%s\t%lld\t%s\t%s\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%s\t%s\t%lld\t%lld\t%lld\n",
        FormatUtcMillis(r.StartedMillis).c_str(),
        r.FinishedMillis != 0 ? FormatUtcMillis(r.FinishedMillis).c_str() : "-",
        r.Full ? "full" : "update", static_cast<long long>(r.Sequence),
        FormatUtcMillis(r.HeaderTimeMillis).c_str(), printable(r.Outcome).c_str(),
        static_cast<long long>(c.Created), static_cast<long long>(c.Replaced),
        static_cast<long long>(c.Deleted), static_cast<long long>(c.Tiplocs),
        static_cast<long long>(c.Associations), static_cast<long long>(c.Skipped),
        printable(r.File).c_str(), r.Error.empty() ? "-" : printable(r.Error).c_str(),
        static_cast<long long>(c.AssociationsCreated),
        static_cast<long long>(c.AssociationsReplaced),
        static_cast<long long>(c.AssociationsDeleted));
  }
}

// Turns SIGTERM and SIGINT (a systemd stop, the unit's time-out, Ctrl-C) into a stop request:
// the run ends at its next batch, takes back what a full import added, records the import as
// stopped and writes its metrics, where the signal's default would kill it mid-write. Both are
// blocked before any other thread starts, so this thread is the one that takes them.
class SignalWatcher {
 public:
  SignalWatcher() {
    sigset_t set = stopSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread([this] { watch(); });
  }
  ~SignalWatcher() {
    done_ = true;
    thread_.join();
  }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  static sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
  }
  void watch() {
    const sigset_t set = stopSignals();
    const timespec wait{0, 200 * 1000 * 1000};
    while (!done_) {
      const int sig = sigtimedwait(&set, nullptr, &wait);
      if (sig != SIGTERM && sig != SIGINT) continue;
      if (CifStopRequested() == CifStopCause::None) {
        Msg.Warn("Received ", sig == SIGTERM ? "SIGTERM" : "SIGINT",
                 ": stopping at the next batch");
      }
      RequestCifStop(CifStopCause::Signal);
    }
  }

  std::atomic<bool> done_{false};
  std::thread thread_;
};

int64_t unixNow() { return static_cast<int64_t>(std::time(nullptr)); }

// The settings only planwright-cif reads, checked here rather than by the loader, so that a
// bad value stops this command and never the service, which shares the settings.
struct CifNumbers {
  std::chrono::seconds RunLimit{0};
  int64_t FullEveryDays = 7;
  double MaxSkippedShare = 0.01;
};

dyb::Result<CifNumbers> readNumbers(const Configuration& cfg) {
  CifNumbers n;
  dyb::Result<std::chrono::seconds> limit = ParseCifRunLimit(cfg.CifRunLimitSeconds);
  if (!limit) return dyb::Fail(limit.Error());
  n.RunLimit = *limit;
  dyb::Result<int64_t> every = ParseCifFullEveryDays(cfg.CifFullEveryDays);
  if (!every) return dyb::Fail(every.Error());
  n.FullEveryDays = *every;
  dyb::Result<double> share = ParseCifMaxSkippedPercent(cfg.CifMaxSkippedPercent);
  if (!share) return dyb::Fail(share.Error());
  n.MaxSkippedShare = *share;
  return n;
}

CifImportOptions importOptions(const Configuration& cfg, const CifNumbers& n, const Options& o) {
  CifImportOptions i;
  i.Force = o.Force;
  i.KeepDeadLetters = cfg.DeadLetters;
  i.MaxSkippedShare = n.MaxSkippedShare;
  return i;
}

// What fetch and sync take from the settings.
CifRunSettings runSettings(const Configuration& cfg, const CifNumbers& n, const Options& o) {
  CifRunSettings s;
  s.BaseUrl = cfg.CifUrl;
  s.StateDir = cfg.CifStateDir;
  s.FullEveryDays = n.FullEveryDays;
  s.Fetch.User = cfg.NrodUser;
  s.Fetch.Password = cfg.NrodPass;
  s.Fetch.CaFile = cfg.CifCaFile;
  s.Import = importOptions(cfg, n, o);
  return s;
}

// The last complete import's sequence, 0 when none is recorded, for the metrics file after any
// run, failed ones too; none when the record cannot be read (the file then keeps its own).
std::optional<int64_t> lastCompleteSequence() {
  dyb::Result<std::optional<CifImportRecord>> last = LatestCifImport(true);
  if (!last) {
    Msg.Warn("Unable to read the last complete import for the metrics file: ", last.Error());
    return std::nullopt;
  }
  return *last ? (*last)->Sequence : 0;
}

// import, fetch or sync, with the run's outcome written for Prometheus when asked.
int run(const Configuration& cfg, const CifNumbers& n, const Options& o) {
  const auto started = std::chrono::steady_clock::now();
  if (n.RunLimit.count() > 0) SetCifRunLimit(n.RunLimit);
  dyb::Result<CifRunResult> done = dyb::Fail("");
  // One run at a time on any host: the lease lives in the database, and the run stops at its
  // next batch should another run take it over.
  CifLeaseOptions leaseOptions;
  leaseOptions.OnLost = [](const std::string&) { RequestCifStop(CifStopCause::LeaseLost); };
  dyb::Result<std::unique_ptr<CifLease>> lease = AcquireCifLease(leaseOptions);
  if (!lease) {
    done = dyb::Fail(lease.Error());
  } else if (o.Command == "import") {
    dyb::Result<CifImportResult> imported = ImportCifFile(o.File, importOptions(cfg, n, o));
    if (imported) {
      done = CifRunResult{imported->Counts, 0, 1};
    } else {
      done = dyb::Fail("import failed: " + imported.Error());
    }
  } else {
    dyb::Result<CifStateLock> lock = LockCifStateDir(cfg.CifStateDir);
    if (!lock) {
      done = dyb::Fail(lock.Error());
    } else if (o.Command == "fetch") {
      done = FetchAndImportCif(runSettings(cfg, n, o), o.Day);
    } else {
      done = SyncCif(runSettings(cfg, n, o));
    }
  }
  // The failure's line below goes to standard error past the logger, so not after the line.
  EndCifProgress();

  const std::string metricsFile = o.MetricsFile.empty() ? cfg.CifMetricsFile : o.MetricsFile;
  if (!metricsFile.empty()) {
    CifRunMetrics m;
    m.Success = done.Ok();
    m.FinishedSeconds = unixNow();
    m.DurationSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (done) m.Counts = done->Counts;
    m.LastSequence = lastCompleteSequence();
    if (dyb::Result<> written = WriteCifMetricsFile(metricsFile, m); !written) {
      Msg.Error("Unable to write the metrics file: ", written.Error());
    }
  }
  if (lease) lease->reset();  // given back while the database client is still open
  CloseMongoClient();
  if (!done) fail(1, done.Error());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  const SignalWatcher signals;
  const bool feed = o.Command == "fetch" || o.Command == "sync";
  auto loaded = LoadConfig(feed ? ConfigFor::Service : ConfigFor::DatabaseOnly);
  dyb::Result<CifNumbers> numbers = dyb::Fail("");
  if (loaded) {
    numbers = readNumbers(*loaded);
    if (!numbers) loaded = dyb::Fail(numbers.Error());
  }
  if (!loaded) {
    // A run that never started is a failed run all the same, for the alert on the last one.
    if (!o.MetricsFile.empty() && o.Command != "status") {
      CifRunMetrics m;
      m.FinishedSeconds = unixNow();
      if (dyb::Result<> written = WriteCifMetricsFile(o.MetricsFile, m); !written) {
        std::fprintf(stderr, "planwright-cif: %s\n", written.Error().c_str());
      }
    }
    fail(1, loaded.Error());
  }
  const Configuration cfg = std::move(loaded).Value();

  // The conversion's debugging detail, a few entries a schedule, would drown the progress.
  Msg.threshold = Level::Info;
  InitDataAccess(cfg);
  if (o.Command == "status") {
    status();
    CloseMongoClient();
    return 0;
  }
  return run(cfg, *numbers, o);
}
