// The timetable's answers from the database: the candidates read, the rules applied, and the
// names of the places added. What the command line and the HTTP server both give.
//
// Reads only what the last complete SCHEDULE import and the VSTP feed left: a CIF service or
// TIPLOC counts only when it is of the current generation (see dbAccess/cif_store.h), so a full
// import running beside the reader is never seen half-done, nor a train twice.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/result.h"
#include "dbAccess/timetable_reads.h"
#include "pkg/timetable/rules.h"

// A train on a date. Run.State NoSchedule: no schedule of the train runs on the date.
struct TrainAnswer {
  timetable::TrainRun Run;
  // The joins, divides and next workings of the run (none when it does not run).
  std::vector<timetable::RunAssociation> Associations;
  std::map<std::string, std::string> Names;  // TIPLOC to its name, where the tiplocs know it
  DocumentsRead Read;                        // what the answer cost
};

// The calls at a place on a date. KnownLocation false: no such TIPLOC or CRS code.
struct PlaceAnswer {
  std::string Location;  // as asked
  timetable::Date Date;
  timetable::Window Window;
  bool KnownLocation = false;
  std::vector<std::string> Tiplocs;  // what the location stands for
  std::vector<timetable::PlaceCall> Calls;
  std::map<std::string, std::string> Names;
  DocumentsRead Read;
};

// The inputs are checked by the caller (timetable::IsTrainUid and the rest); a failure is the
// database's.
dyb::Result<TrainAnswer> AnswerTrain(const std::string& trainUid, const timetable::Date& date);
dyb::Result<PlaceAnswer> AnswerCalls(const std::string& location, const timetable::Date& date,
                                     const timetable::Window& window);

// The answers as one JSON object each (the keys of the README), and as readable tables.
std::string TrainJson(const TrainAnswer& a);
std::string PlaceJson(const PlaceAnswer& a);
std::string TrainTable(const TrainAnswer& a);
// "join", "divide" or "next working".
const char* AssociationKindText(timetable::AssociationKind k);
std::string PlaceTable(const PlaceAnswer& a);
