// Which associations (joins, divides, next workings) apply to a train's run, by the timetable's
// rules, from stored associations and a date, with no database.
//
// An association's dates and days are those of the main train's run: it applies to the main
// train's run on a date when its start and end dates include the date and its days-run has the
// date's weekday. The associated train's run is on the main's date as the date indicator says:
// "S" the same day, "N" the next, "P" the previous (blank: the same day).
//
// Of the associations of one pair of trains at one place (main and associated UID, location
// and both suffixes) that apply on a date, the lowest STP indicator wins (C, then N, then O,
// then P), and at the same letter the one stored last (the highest "_id"). A winning C is a
// cancellation: that association does not apply that day. An overlay (O) that leaves its
// category, date indicator or diagram type blank takes the permanent's (the P that applies on
// the date).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/database/records.h"
#include "pkg/timetable/rules.h"

namespace timetable {

// A stored association, and the "_id" it was stored under (a higher one was stored later).
struct StoredAssociation {
  database::Association Association;
  std::array<uint8_t, 12> Id{};
};

enum class AssociationKind { Join, Divide, NextWorking };  // "JJ", "VV", "NP"

// One association of a train's run, as the train asked about sees it.
struct RunAssociation {
  AssociationKind Kind = AssociationKind::NextWorking;
  bool AskedIsMain = true;    // the train asked about is the main (through) train
  std::string OtherTrainUid;  // the other train of the pair
  Date OtherRunDate;          // the day the other train's run leaves its origin
  std::string Location;       // TIPLOC
  std::string BaseLocationSuffix;
  std::string AssocLocationSuffix;
  std::string StpIndicator;  // of the association that won
  std::array<uint8_t, 12> Id{};

  bool operator==(const RunAssociation&) const = default;
};

// The associations that apply to trainUid's run on runDate, as main or as associated train,
// ordered by place, then the other train's UID and run date. candidates: the stored
// associations that involve the train (others are passed over). One whose category is none of
// the three kinds is left out: there is nothing to say of it.
std::vector<RunAssociation> AssociationsOfRun(const std::vector<StoredAssociation>& candidates,
                                              std::string_view trainUid, const Date& runDate);

}  // namespace timetable
