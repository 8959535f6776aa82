// Bringing the timetable's SCHEDULE data up to date from the feed: one file fetched and
// imported, or whatever sync finds is needed.
//
// sync: with no complete import yet, the full file. Otherwise it reads the first line (the
// header) of each of the seven update files and applies, in sequence order, those after the
// last complete import's sequence, one after another. When a newer file exists but the next
// sequence is in none of them, the chain is broken and only a full import mends it. With no
// newer file, the timetable is current and nothing is fetched. Once the last complete full
// import is older than the full_every_days setting, the full file is taken whatever the
// updates say: a timetable kept by updates alone drifts from the feed's full file over time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "cif/fetch.h"
#include "cif/import.h"

// One update file's header, as sync read it.
struct CifSlot {
  std::string Day;  // "mon" ... "sun"
  int64_t Sequence = 0;
};

enum class CifSyncStep { Full, Updates, Current };

struct CifSyncPlan {
  CifSyncStep Step = CifSyncStep::Full;
  std::vector<std::string> Days;  // Updates: the days to apply, in sequence order
  std::string Why;                // for the log
};

// What sync knows of the imports so far, and the clock.
struct CifSyncState {
  std::optional<int64_t> LastSequence;    // the last complete import's; none: nothing imported
  std::optional<int64_t> LastFullMillis;  // when the last complete full import started
  int64_t NowMillis = 0;
  int64_t FullEveryDays = 0;  // the full file once the last full import is older; 0: never
};

// What to do, given what is known and the update files found.
CifSyncPlan PlanCifSync(const CifSyncState& state, const std::vector<CifSlot>& slots);

struct CifRunSettings {
  std::string BaseUrl;  // the cif_url setting
  std::string StateDir;
  CifFetchOptions Fetch;    // the login and timing; Url and Name are set per file
  CifImportOptions Import;  // Source is set per file
  // The cif_full_every_days setting.
  int64_t FullEveryDays = 7;
};

struct CifRunResult {
  CifCounts Counts;          // summed over the files imported
  uint64_t HeaderBytes = 0;  // sync: read for the update files' headers
  int Imported = 0;          // files imported
};

// Downloads the full file (day empty) or one day's update and imports it. The state folder
// must be locked (LockCifStateDir).
dyb::Result<CifRunResult> FetchAndImportCif(const CifRunSettings& s, const std::string& day);
// Needs MongoClient and the locked state folder.
dyb::Result<CifRunResult> SyncCif(const CifRunSettings& s);
