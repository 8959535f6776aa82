// planwright-timetable: what runs, from the stored timetable. "train" gives the schedule of a
// train that applies on a date and its stops; "calls", every train that calls at a place on a
// date, in time order; "serve", the same answers over HTTP and a departures page. It reads the
// service's database settings the way planwright-cif does, and checks every input before it
// connects.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "dbAccess/client.h"
#include "helpers/config_loader.h"
#include "log/escape.h"
#include "log/log.h"
#include "pkg/timetable/rules.h"
#include "timetable/answer.h"
#include "timetable/serve.h"
#include "tools/command_line.h"

namespace {

const char* kProgram = "planwright-timetable";

const char* kUsage =
    "usage: planwright-timetable train UID DATE [--json]\n"
    "       planwright-timetable calls LOCATION DATE [--from HH:MM] [--to HH:MM] [--json]\n"
    "       planwright-timetable serve [--address HOST:PORT]\n"
    "  train    the schedule of train UID that applies on DATE (YYYY-MM-DD, the day it leaves\n"
    "           its origin), and its stops in order\n"
    "  calls    every train that calls at LOCATION (a TIPLOC, or a CRS code for all its\n"
    "           TIPLOCs) at a local time on DATE, from --from to --to (default the whole day,\n"
    "           both included), in time order\n"
    "  serve    the same answers over HTTP (/v1/trains/UID/DATE,\n"
    "           /v1/locations/LOCATION/DATE?from=HH:MM&to=HH:MM, /openapi.json, /healthz) and\n"
    "           a departures page at /, until SIGTERM or SIGINT\n"
    "  --json   one JSON object instead of the table\n"
    "  --address HOST:PORT\n"
    "           where serve listens, in place of DYB_TIMETABLE_ADDRESS (default\n"
    "           127.0.0.1:8380); port 0 takes a free one, which the log names\n";

struct Options {
  std::string Command;
  std::string Subject;  // the train UID, or the location
  timetable::Date Date;
  timetable::Window Window;
  bool Json = false;
  std::optional<ListenAddress> Address;  // serve --address
};

[[noreturn]] void fail(int status, const std::string& text) { FailCommand(kProgram, status, text); }

// Text from the command line or the database, safe on a terminal.
std::string printable(const std::string& s) { return logdetail::Escaped(s); }

[[noreturn]] void wrongUsage(const std::string& text) {
  fail(2, text + " (planwright-timetable --help shows the usage)");
}

int clockOption(const std::string& name, const char* value) {
  std::optional<int> minutes = timetable::ParseClock(value);
  if (!minutes) wrongUsage(name + " takes a time HH:MM, not " + printable(value));
  return *minutes;
}

// serve [--address HOST:PORT]: the address is checked here, before any setting is read.
Options parseServeArgs(Options o, int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--address" && i + 1 < argc && !o.Address) {
      dyb::Result<ListenAddress> address = ParseListenAddress(argv[++i], AnyPort::Allowed);
      if (!address) wrongUsage("--address takes HOST:PORT: " + printable(address.Error()));
      o.Address = *address;
    } else {
      wrongUsage("unexpected argument " + printable(a));
    }
  }
  return o;
}

Options parseArgs(int argc, char** argv) {
  Options o;
  o.Command = CommandWord(argc, argv, kProgram, kUsage, {"train", "calls", "serve"});
  if (o.Command == "serve") return parseServeArgs(o, argc, argv);
  const bool calls = o.Command == "calls";
  std::vector<std::string> words;
  bool from = false;
  bool to = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      o.Json = true;
    } else if (calls && a == "--from" && i + 1 < argc) {
      o.Window.FromMinutes = clockOption(a, argv[++i]);
      from = true;
    } else if (calls && a == "--to" && i + 1 < argc) {
      o.Window.ToMinutes = clockOption(a, argv[++i]);
      to = true;
    } else if (!a.empty() && a[0] != '-') {
      words.push_back(a);
    } else {
      wrongUsage("unexpected argument " + printable(a));
    }
  }
  if (words.size() != 2) {
    wrongUsage(o.Command + (calls ? " takes a LOCATION and a DATE" : " takes a UID and a DATE"));
  }
  o.Subject = words[0];
  if (!calls && !timetable::IsTrainUid(o.Subject)) {
    wrongUsage("not a train UID (a capital letter or digit, then five more): " +
               printable(o.Subject));
  }
  if (calls && !timetable::IsTiploc(o.Subject)) {
    wrongUsage("not a TIPLOC or CRS code (one to seven capital letters and digits): " +
               printable(o.Subject));
  }
  std::optional<timetable::Date> date = timetable::ParseDate(words[1]);
  if (!date) wrongUsage("not a date YYYY-MM-DD: " + printable(words[1]));
  o.Date = *date;
  if ((from || to) && o.Window.FromMinutes > o.Window.ToMinutes) {
    wrongUsage("--from is after --to");
  }
  return o;
}

int answerTrain(const Options& o) {
  dyb::Result<TrainAnswer> a = AnswerTrain(o.Subject, o.Date);
  CloseMongoClient();
  if (!a) fail(1, "cannot read the timetable: " + a.Error());
  if (a->Run.State == timetable::RunState::NoSchedule) {
    fail(1, "no schedule of train " + o.Subject + " runs on " + timetable::FormatDate(o.Date));
  }
  const std::string out = o.Json ? TrainJson(*a) + "\n" : TrainTable(*a);
  std::fputs(out.c_str(), stdout);
  return 0;
}

int answerCalls(const Options& o) {
  dyb::Result<PlaceAnswer> a = AnswerCalls(o.Subject, o.Date, o.Window);
  CloseMongoClient();
  if (!a) fail(1, "cannot read the timetable: " + a.Error());
  if (!a->KnownLocation) fail(1, "no TIPLOC or CRS code " + o.Subject + " is known");
  const std::string out = o.Json ? PlaceJson(*a) + "\n" : PlaceTable(*a);
  std::fputs(out.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parseArgs(argc, argv);
  // A machine without the time-zone data fails here, with the reason, before any query.
  if (dyb::Result<> zone = timetable::LoadLondonZone(); !zone) fail(1, zone.Error());
  dyb::Result<Configuration> loaded = LoadConfig(ConfigFor::DatabaseOnly);
  if (!loaded) fail(1, loaded.Error());
  const Configuration cfg = std::move(loaded).Value();
  if (o.Command == "serve") {
    // The server logs as the service does, at the level the runtime name sets.
    dyb::Result<ListenAddress> address = o.Address ? dyb::Result<ListenAddress>(*o.Address)
                                                   : ParseTimetableAddress(cfg.TimetableAddress);
    if (!address) fail(1, address.Error());
    ServeTimetableUntilStopped(cfg, *address);
  }
  // Only the database client's problems (and a stored document that does not read) reach
  // standard error, in the service's form.
  Msg.threshold = Level::Warn;
  InitDataAccess(cfg);
  return o.Command == "train" ? answerTrain(o) : answerCalls(o);
}
