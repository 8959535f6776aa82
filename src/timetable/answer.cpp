#include "timetable/answer.h"

#include <algorithm>
#include <optional>
#include <set>

#include "pkg/database/instant.h"

namespace {

database::Instant midnightUtc(const timetable::Date& d) {
  return database::InstantFromDate(d.Year, d.Month, d.Day);
}

// A TIPLOC's name: its TPS description, else its description.
void addNames(const std::vector<database::Tiploc>& tiplocs,
              std::map<std::string, std::string>& names) {
  for (const database::Tiploc& t : tiplocs) {
    const std::string& name = t.TpsDescription.empty() ? t.Description : t.TpsDescription;
    if (!name.empty()) names[t.TiplocCode] = name;
  }
}

// Reads the names of the codes not named yet.
dyb::Result<> readNames(const std::set<std::string>& codes, const ReaderGeneration& g,
                        std::map<std::string, std::string>& names, DocumentsRead& read) {
  std::vector<std::string> missing;
  for (const std::string& c : codes) {
    if (!names.contains(c)) missing.push_back(c);
  }
  dyb::Result<std::vector<database::Tiploc>> found = FindTiplocs(TiplocKey::Code, missing, g, read);
  if (!found) return dyb::Fail(found.Error());
  addNames(*found, names);
  return {};
}

}  // namespace

dyb::Result<TrainAnswer> AnswerTrain(const std::string& trainUid, const timetable::Date& date) {
  dyb::Result<ReaderGeneration> g = ReadReaderGeneration();
  if (!g) return dyb::Fail(g.Error());
  TrainAnswer a;
  dyb::Result<std::vector<timetable::StoredService>> services =
      FindTrainServices({trainUid}, std::nullopt, *g, a.Read);
  if (!services) return dyb::Fail(services.Error());
  a.Run = timetable::ResolveTrain(*services, trainUid, date);
  std::set<std::string> codes;
  for (const timetable::TimedStop& s : a.Run.Stops) codes.insert(s.Tiploc);
  if (a.Run.State == timetable::RunState::Runs) {
    dyb::Result<std::vector<timetable::StoredAssociation>> found =
        FindTrainAssociations(trainUid, *g, a.Read);
    if (!found) return dyb::Fail(found.Error());
    a.Associations = timetable::AssociationsOfRun(*found, trainUid, date);
    for (const timetable::RunAssociation& r : a.Associations) codes.insert(r.Location);
  }
  if (dyb::Result<> named = readNames(codes, *g, a.Names, a.Read); !named) {
    return dyb::Fail(named.Error());
  }
  return a;
}

dyb::Result<PlaceAnswer> AnswerCalls(const std::string& location, const timetable::Date& date,
                                     const timetable::Window& window) {
  dyb::Result<ReaderGeneration> g = ReadReaderGeneration();
  if (!g) return dyb::Fail(g.Error());
  PlaceAnswer a;
  a.Location = location;
  a.Date = date;
  a.Window = window;

  // Three capital letters are a CRS code when a TIPLOC carries it: a station's CRS stands for
  // all its TIPLOCs, the one spelt the same among them. Otherwise the text is a TIPLOC.
  std::vector<database::Tiploc> places;
  if (timetable::IsCrs(location)) {
    dyb::Result<std::vector<database::Tiploc>> byCrs =
        FindTiplocs(TiplocKey::Crs, {location}, *g, a.Read);
    if (!byCrs) return dyb::Fail(byCrs.Error());
    places = std::move(byCrs).Value();
  }
  if (places.empty() && timetable::IsTiploc(location)) {
    dyb::Result<std::vector<database::Tiploc>> byCode =
        FindTiplocs(TiplocKey::Code, {location}, *g, a.Read);
    if (!byCode) return dyb::Fail(byCode.Error());
    places = std::move(byCode).Value();
    // A TIPLOC the tiplocs do not list is still a place when a train stops there (a timetable
    // of VSTP services alone has no TIPLOCs).
    if (places.empty()) a.Tiplocs = {location};
  }
  a.KnownLocation = !places.empty();
  for (const database::Tiploc& t : places) a.Tiplocs.push_back(t.TiplocCode);
  std::sort(a.Tiplocs.begin(), a.Tiplocs.end());
  a.Tiplocs.erase(std::unique(a.Tiplocs.begin(), a.Tiplocs.end()), a.Tiplocs.end());
  addNames(places, a.Names);

  // A run of the date, or of the day before calling after midnight: a service that starts by
  // the date and ends no earlier than the day before.
  const ServiceDates dates{midnightUtc(date), midnightUtc(timetable::AddDays(date, -1))};
  dyb::Result<std::vector<std::string>> uids = FindTrainsStoppingAt(a.Tiplocs, dates, *g, a.Read);
  if (!uids) return dyb::Fail(uids.Error());
  if (!a.KnownLocation && uids->empty()) {
    a.Tiplocs.clear();
    return a;
  }
  a.KnownLocation = true;
  // Every service of those trains, the overlays that do not stop there among them.
  dyb::Result<std::vector<timetable::StoredService>> services =
      FindTrainServices(*uids, dates, *g, a.Read);
  if (!services) return dyb::Fail(services.Error());
  a.Calls = timetable::CallsAt(*services, a.Tiplocs, date, window);

  std::set<std::string> codes;
  for (const timetable::PlaceCall& c : a.Calls) {
    codes.insert(c.Stop.Tiploc);
    codes.insert(c.Origin);
    codes.insert(c.Destination);
  }
  if (dyb::Result<> named = readNames(codes, *g, a.Names, a.Read); !named) {
    return dyb::Fail(named.Error());
  }
  return a;
}
