// The record of the SCHEDULE files imported: one document per import in daybrook.cifImports,
// written when it starts and again when it ends. The update sequence rule reads it.
//
// A document's keys, in this order:
//   "_id"           ObjectId
//   "file"          the path given
//   "type"          "full" or "update"
//   "sequence"      the header's sequence (int64)
//   "headerTime"    the header's timestamp, a UTC datetime
//   "started"       UTC datetime
//   "finished"      UTC datetime, once it has ended
//   "created", "replaced", "deleted", "tiplocs", "associations",
//   "associationsCreated", "associationsReplaced", "associationsDeleted", "skipped"
//                   the counts (int64): schedules written, TIPLOC and association lines read,
//                   associations written, lines skipped. Records of versions before associations
//                   were stored lack the three association counts, which then read as 0.
//   "outcome"       "running", "complete", "failed", "stopped" or "rolled back"
//   "error"         why it failed, when it did
//   "generation"    ObjectId: the generation its documents went in (see cif_store.h)
//   "batchFrom", "batchTo"   int32: the sweep groups of that generation it wrote, from and to
//                   (not included)
//   "swept"         true once its generation's documents have been removed
// Records of versions before generations have "firstId" instead of the last four, and no
// generation: see cif_store.h for what becomes of their documents.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

inline constexpr const char* kCifImportsCollection = "cifImports";

inline constexpr const char* kCifRunning = "running";
inline constexpr const char* kCifComplete = "complete";
inline constexpr const char* kCifFailed = "failed";
inline constexpr const char* kCifRolledBack = "rolled back";
inline constexpr const char* kCifStopped = "stopped";

struct CifCounts {
  int64_t Created = 0;
  int64_t Replaced = 0;
  int64_t Deleted = 0;
  int64_t Tiplocs = 0;
  int64_t Associations = 0;  // association lines read
  // Associations as Created, Replaced and Deleted count schedules.
  int64_t AssociationsCreated = 0;
  int64_t AssociationsReplaced = 0;
  int64_t AssociationsDeleted = 0;
  int64_t Skipped = 0;

  // The one sum of two runs' counts, each in its own.
  CifCounts& operator+=(const CifCounts& c) {
    Created += c.Created;
    Replaced += c.Replaced;
    Deleted += c.Deleted;
    Tiplocs += c.Tiplocs;
    Associations += c.Associations;
    AssociationsCreated += c.AssociationsCreated;
    AssociationsReplaced += c.AssociationsReplaced;
    AssociationsDeleted += c.AssociationsDeleted;
    Skipped += c.Skipped;
    return *this;
  }
  bool operator==(const CifCounts&) const = default;
};

struct CifImportRecord {
  bson_oid_t Id{};
  std::string File;
  bool Full = false;
  int64_t Sequence = 0;
  int64_t HeaderTimeMillis = 0;
  int64_t StartedMillis = 0;
  int64_t FinishedMillis = 0;  // 0 until it has ended
  CifCounts Counts;
  std::string Outcome;
  std::string Error;
  bson_oid_t Generation{};  // all zero: none (an import of a version before generations)
  int32_t BatchFrom = 0;
  int32_t BatchTo = 0;
  bool Swept = false;
};

// True when the record names a generation.
bool HasCifGeneration(const CifImportRecord& r);

// Writes the record under its Id, replacing the one written before.
dyb::Result<> SaveCifImport(const CifImportRecord& r);
// Every import, oldest first.
dyb::Result<std::vector<CifImportRecord>> ListCifImports();
// The latest import that started, and the latest that completed.
dyb::Result<std::optional<CifImportRecord>> LatestCifImport(bool completeOnly);
// The latest complete import of a full file (updates may have completed since).
dyb::Result<std::optional<CifImportRecord>> LatestCompleteFullCifImport();
