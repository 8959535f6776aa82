// The answers as JSON: one object each, the keys of the README. Empty texts and missing times
// are null.

#include "timetable/answer.h"
#include "timetable/json_writer.h"

namespace {

// Tests for length zero and nothing else, so a text of one space is kept and written as it stands.
// OptionalString turns the nullopt into null.
std::optional<std::string> nonEmpty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Looks the code up by exact match. A code missing from the map gives null for its name, while the
// callers still write the code itself under its own key.
std::optional<std::string> nameOf(const std::map<std::string, std::string>& names,
                                  const std::string& tiploc) {
  auto it = names.find(tiploc);
  if (it == names.end()) return std::nullopt;
  return it->second;
}

// The test has to come before the dereference, since reading an empty optional is undefined
// behaviour.
std::optional<std::string> moment(const std::optional<timetable::LocalMoment>& m) {
  if (!m) return std::nullopt;
  return timetable::FormatMoment(*m);
}

// A stop's place and times, inside an open object.
void stopFields(JsonWriter& w, const timetable::TimedStop& s,
                const std::map<std::string, std::string>& names) {
  // The caller must already have begun the object and must end it itself. PlaceJson relies on this
  // to put its own keys before and after these in the same object.
  w.Key("tiploc").String(s.Tiploc);
  w.Key("name").OptionalString(nameOf(names, s.Tiploc));
  // The four times are independent of each other. A stop with only departures gets null for both
  // arrivals, but the keys are still written, as the OpenAPI description requires them.
  w.Key("publicArrival").OptionalString(moment(s.PublicArrival));
  w.Key("publicDeparture").OptionalString(moment(s.PublicDeparture));
  w.Key("workingArrival").OptionalString(moment(s.WorkingArrival));
  w.Key("workingDeparture").OptionalString(moment(s.WorkingDeparture));
  w.Key("isPublic").Bool(s.IsPublic);
}

// Unlike the other field helpers, this one begins and ends an object of its own, nested under one
// key, so the counts cannot clash with the keys of the answer around it.
void readFields(JsonWriter& w, const DocumentsRead& r) {
  w.Key("documentsRead").BeginObject();
  w.Key("timetable").Int(r.Timetable);
  w.Key("tiplocs").Int(r.Tiplocs);
  w.Key("associations").Int(r.Associations);
  w.EndObject();
}

void associationFields(JsonWriter& w, const timetable::RunAssociation& r,
                       const std::map<std::string, std::string>& names) {
  w.Key("kind").String(AssociationKindText(r.Kind));
  // The role follows AskedIsMain, so it describes the train the question was about; the other
  // train, named by the next two keys, has the opposite role.
  w.Key("role").String(r.AskedIsMain ? "main" : "associated");
  w.Key("otherTrainUid").String(r.OtherTrainUid);
  w.Key("otherRunDate").String(timetable::FormatDate(r.OtherRunDate));
  w.Key("location").String(r.Location);
  w.Key("locationName").OptionalString(nameOf(names, r.Location));
  w.Key("baseLocationSuffix").OptionalString(nonEmpty(r.BaseLocationSuffix));
  w.Key("assocLocationSuffix").OptionalString(nonEmpty(r.AssocLocationSuffix));
  w.Key("stpIndicator").String(r.StpIndicator);
}

}  // namespace

std::string TrainJson(const TrainAnswer& a) {
  const timetable::TrainRun& r = a.Run;
  // True for a cancelled run as well as a running one, because a cancellation is also a schedule
  // that won. It decides whether the STP indicator and vstp have anything to describe.
  const bool won = r.State != timetable::RunState::NoSchedule;
  JsonWriter w;
  w.BeginObject();
  w.Key("trainUid").String(r.TrainUid);
  w.Key("date").String(timetable::FormatDate(r.RunDate));
  // Two flags carry three states: Runs gives true and false, Cancelled gives false and true, and
  // NoSchedule gives false for both.
  w.Key("runs").Bool(r.State == timetable::RunState::Runs);
  w.Key("cancelled").Bool(r.State == timetable::RunState::Cancelled);
  // Without a winning schedule this is null whatever the field holds.
  w.Key("stpIndicator").OptionalString(won ? nonEmpty(r.StpIndicator) : std::nullopt);
  if (won) {
    // The writer has no optional boolean, so the null takes a branch of its own. Both branches
    // write the key and exactly one value, which keeps the key present in every state.
    w.Key("vstp").Bool(r.Vstp);
  } else {
    w.Key("vstp").Null();
  }
  w.Key("headcode").OptionalString(nonEmpty(r.Headcode));
  w.Key("operator").OptionalString(nonEmpty(r.Operator));
  // The array is begun outside the loop, so a run without stops gives an empty list rather than a
  // missing key.
  w.Key("calls").BeginArray();
  for (const timetable::TimedStop& s : r.Stops) {
    w.BeginObject();
    stopFields(w, s, a.Names);
    w.EndObject();
  }
  w.EndArray();
  w.Key("associations").BeginArray();
  for (const timetable::RunAssociation& j : a.Associations) {
    w.BeginObject();
    associationFields(w, j, a.Names);
    w.EndObject();
  }
  w.EndArray();
  readFields(w, a.Read);
  w.EndObject();
  // Text() gives a reference into the local writer; returning by value copies the string before
  // the writer is destroyed.
  return w.Text();
}

std::string PlaceJson(const PlaceAnswer& a) {
  JsonWriter w;
  w.BeginObject();
  w.Key("location").String(a.Location);
  w.Key("date").String(timetable::FormatDate(a.Date));
  // The window is held in minutes and written back as clock times, so the caller sees the bounds
  // that were used, defaults included.
  w.Key("from").String(timetable::FormatClock(a.Window.FromMinutes));
  w.Key("to").String(timetable::FormatClock(a.Window.ToMinutes));
  w.Key("knownLocation").Bool(a.KnownLocation);
  w.Key("tiplocs").BeginArray();
  // Array elements take no key, and the writer sets the commas: codes A and B give ["A","B"].
  for (const std::string& t : a.Tiplocs) w.String(t);
  w.EndArray();
  w.Key("calls").BeginArray();
  for (const timetable::PlaceCall& c : a.Calls) {
    w.BeginObject();
    // Train, stop and end points share one flat object. stopFields already uses the keys tiploc
    // and name, so the end points need distinct ones such as originName.
    w.Key("trainUid").String(c.TrainUid);
    w.Key("runDate").String(timetable::FormatDate(c.RunDate));
    w.Key("headcode").OptionalString(nonEmpty(c.Headcode));
    w.Key("operator").OptionalString(nonEmpty(c.Operator));
    w.Key("stpIndicator").OptionalString(nonEmpty(c.StpIndicator));
    // A plain boolean here, unlike in TrainJson, where the state without a schedule needs null.
    // The OpenAPI description likewise makes only the train's vstp nullable.
    w.Key("vstp").Bool(c.Vstp);
    stopFields(w, c.Stop, a.Names);
    // Written without the optional wrapper used for the four stop times: this is the time that
    // placed the call in the window, so a call has one.
    w.Key("at").String(timetable::FormatMoment(c.At));
    w.Key("origin").String(c.Origin);
    w.Key("originName").OptionalString(nameOf(a.Names, c.Origin));
    w.Key("destination").String(c.Destination);
    w.Key("destinationName").OptionalString(nameOf(a.Names, c.Destination));
    w.EndObject();
  }
  w.EndArray();
  readFields(w, a.Read);
  w.EndObject();
  return w.Text();
}
