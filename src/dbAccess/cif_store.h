// What an import of the SCHEDULE feed's files writes: timetable services with "vstp" false, and
// TIPLOCs in their own collection. VSTP services ("vstp" true) are never touched here.
//
// A full file replaces what earlier files wrote without a key of its own: its documents get
// ObjectIds that sort after every earlier import's (CifIdSequence), so once it is complete,
// what is older than its first id goes, and when it fails, what is not older goes.
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "base/result.h"
#include "pkg/database/document.h"
#include "pkg/database/records.h"

inline constexpr const char* kTiplocsCollection = "tiplocs";

// ObjectIds in the standard layout (4-byte seconds, 5 random bytes of the process, a 3-byte
// counter from a random start), each after the one before: the seconds never go back, and the
// counter starts in its lower half, where a whole import never wraps it (at 2^24 the seconds
// step on instead).
class CifIdSequence {
 public:
  // The first id's seconds are notBeforeSeconds at the earliest.
  explicit CifIdSequence(int64_t notBeforeSeconds);
  // The id the first Next gave or will give.
  const bson_oid_t& First() const { return first_; }
  bson_oid_t Next();

 private:
  bson_oid_t first_;
  uint8_t process_[5];
  uint32_t seconds_;
  uint32_t counter_;
};

// Removes the CIF services with these keys; with since, only those whose id is not older.
// Gives how many went.
dyb::Result<int64_t> DeleteCifServices(const std::vector<database::DeleteQuery>& keys,
                                       const bson_oid_t* since = nullptr);
// Removes the TIPLOCs with these codes; with since, only those whose id is not older.
dyb::Result<int64_t> DeleteTiplocs(const std::vector<std::string>& codes,
                                   const bson_oid_t* since = nullptr);
// Inserts documents (each with its "_id") in order into daybrook.<collection>, in one bulk
// write.
dyb::Result<> InsertDocuments(const char* collection, const std::deque<database::Document>& docs);

// True when the timetable holds any CIF service or any TIPLOC is stored.
dyb::Result<bool> AnyCifStored();

enum class CifSweep { OlderThan, FromOn };
// Removes the CIF services and TIPLOCs whose id is older than first (a complete full file
// replacing the earlier ones), or not older (a failed one taking its own back). Gives how many
// services went.
dyb::Result<int64_t> SweepCif(const bson_oid_t& first, CifSweep which);
