// planwright-cif: imports the SCHEDULE feed's files (a full extract, then one update a night)
// into the timetable beside the VSTP services, and shows the imports recorded. It reads the
// service's database settings the way the service does (environment, then files under the
// configuration directory, then defaults); the feed's settings are not needed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cif/import.h"
#include "dbAccess/cif_imports.h"
#include "dbAccess/client.h"
#include "helpers/config_loader.h"
#include "log/escape.h"
#include "log/log.h"
#include "tools/command_line.h"
#include "tools/time_text.h"

namespace {

const char* kUsage =
    "usage: planwright-cif import [--force] FILE\n"
    "       planwright-cif status\n"
    "  import   imports one SCHEDULE file, gzip or plain: a full file replaces every CIF\n"
    "           schedule and TIPLOC, an update applies its records when its sequence follows\n"
    "           the last complete import's\n"
    "  status   one line per recorded import, oldest first\n"
    "  --force  apply an update whatever its sequence\n";

struct Options {
  std::string Command;
  std::string File;
  bool Force = false;
};

[[noreturn]] void fail(int status, const std::string& text) {
  FailCommand("planwright-cif", status, text);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  o.Command = CommandWord(argc, argv, "planwright-cif", kUsage, {"import", "status"});
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (o.Command == "import" && a == "--force") {
      o.Force = true;
    } else if (o.Command == "import" && o.File.empty() && !a.empty() && a[0] != '-') {
      o.File = a;
    } else {
      fail(2, "unexpected argument " + a + "\n" + kUsage);
    }
  }
  if (o.Command == "import" && o.File.empty()) fail(2, std::string("no FILE given\n") + kUsage);
  return o;
}

// Text from the database, safe on a terminal.
std::string printable(const std::string& s) {
  std::string out;
  logdetail::AppendEscaped(out, s);
  return out;
}

void status() {
  dyb::Result<std::vector<CifImportRecord>> found = ListCifImports();
  if (!found) fail(1, "cannot read the record of imports: " + found.Error());
  std::printf(
      "started\tfinished\ttype\tsequence\theader time\toutcome\tcreated\treplaced\tdeleted\t"
      "tiplocs\tassociations\tskipped\tfile\terror\n");
  for (const CifImportRecord& r : *found) {
    const CifCounts& c = r.Counts;
    std::printf("%s\t%s\t%s\t%lld\t%s\t%s\t%lld\t%lld\t%lld\t%lld\t%lld\t%lld\t%s\t%s\n",
                FormatUtcMillis(r.StartedMillis).c_str(),
                r.FinishedMillis != 0 ? FormatUtcMillis(r.FinishedMillis).c_str() : "-",
                r.Full ? "full" : "update", static_cast<long long>(r.Sequence),
                FormatUtcMillis(r.HeaderTimeMillis).c_str(), printable(r.Outcome).c_str(),
                static_cast<long long>(c.Created), static_cast<long long>(c.Replaced),
                static_cast<long long>(c.Deleted), static_cast<long long>(c.Tiplocs),
                static_cast<long long>(c.Associations), static_cast<long long>(c.Skipped),
                printable(r.File).c_str(), r.Error.empty() ? "-" : printable(r.Error).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  auto loaded = LoadConfig(ConfigFor::DatabaseOnly);
  if (!loaded) fail(1, loaded.Error());
  const Configuration cfg = std::move(loaded).Value();

  // The conversion's debugging detail, a few entries a schedule, would drown the progress.
  Msg.threshold = Level::Info;
  InitDataAccess(cfg);
  if (o.Command == "status") {
    status();
    CloseMongoClient();
    return 0;
  }

  CifImportOptions options;
  options.Force = o.Force;
  options.KeepDeadLetters = cfg.DeadLetters;
  dyb::Result<CifImportResult> done = ImportCifFile(o.File, options);
  CloseMongoClient();
  if (!done) fail(1, "import failed: " + done.Error());
  return 0;
}
