// Imports one file of the SCHEDULE feed into the timetable, beside the VSTP services.
//
// A full file replaces every CIF service and TIPLOC, and only once it has been read to its EOF
// line, every write has succeeded and it gave schedules enough (a file most of whose schedule
// lines cannot be read would empty the timetable): until then the earlier ones stay readable,
// and a file that fails or is stopped takes back what it added (when the database is gone by
// then, the next import does it first). It writes a key once: a key repeated in the file keeps
// its last line. An update file applies its records in file order, only when its sequence
// follows the last complete import's; run twice, it changes nothing. VSTP services are never
// touched. See dbAccess/cif_store.h for the generations that keep the old and new apart.
//
// A stop request (cif/stop.h) ends the import at its next batch, as a failure does.
//
// Writes go in batches, flushed early whenever a record touches a key already in the batch,
// so that the file's order holds wherever two records meet. Needs MongoClient (InitDataAccess).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/result.h"
#include "dbAccess/cif_imports.h"
#include "dbAccess/cif_store.h"

struct CifImportOptions {
  bool Force = false;            // apply an update whatever its sequence
  bool KeepDeadLetters = false;  // the dead_letters setting: keep unreadable lines
  // How the log and the record of imports name the file (a download's URL); empty: its path.
  std::string Source;
  std::chrono::milliseconds ProgressEvery{5000};
  size_t BatchSize = 1000;  // records a batch
  // Records a batch of an update file. Its deletes go a statement per start date a batch, each
  // a scan of the collection on FerretDB, so one batch of a night's update costs a fraction of
  // five (5,000 replaces over 500,000 stored: see the README); 5,000 records hold about 20 MiB.
  size_t UpdateBatchSize = 5000;
  // A full file fails when more than this share of its schedule lines cannot be read.
  double MaxSkippedShare = 0.01;
  int64_t SweepGroup = kCifSweepGroup;  // documents a sweep group (cif_store.h)
  // Connections a sweep's groups, and a batch's deletes, are spread over.
  int Connections = 4;
  // Called after each batch is written, with the counts so far.
  std::function<void(const CifCounts&)> AfterBatch;
};

enum class CifImportOutcome { Complete, AlreadyApplied };

struct CifImportResult {
  CifImportOutcome Outcome = CifImportOutcome::Complete;
  CifCounts Counts;
};

// A failure's text says why in one line; what was logged on the way is in the log.
dyb::Result<CifImportResult> ImportCifFile(const std::string& path,
                                           const CifImportOptions& options = {});

// The reason unreadable lines are kept under in the dead letters.
inline constexpr const char* kUnreadableCifLine = "unreadable CIF line";
