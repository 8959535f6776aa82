// The answers as readable tables: local times as HH:MM, "+1" after a time on the day after the
// run's (or the asked) date, stored text with its control characters escaped.
#include <initializer_list>
#include <string>
#include <utility>

#include "log/escape.h"
#include "timetable/answer.h"

namespace {

// Widths are measured on the escaped text, so columns line up with what is printed.
std::string printable(const std::string& s) { return logdetail::Escaped(s); }

// "07:24", or "00:13+1" a day after day; blank when there is no time.
std::string hhmm(const std::optional<timetable::LocalMoment>& m, const timetable::Date& day) {
  if (!m) return "";
  const std::string text = timetable::FormatMoment(*m);  // 2025-05-19T07:24:00+01:00
  // The fixed positions rely on the layout shown above: characters 11 to 15 are "07:24", the first
  // ten are "2025-05-19". Seconds and offset are dropped.
  std::string out = text.substr(11, 5);
  const std::optional<timetable::Date> on = timetable::ParseDate(text.substr(0, 10));
  // Steps forward from day until the dates match: for day 2025-05-19, a moment on 2025-05-20 at
  // 00:13 matches at n = 1 and gives "00:13+1". The search stops after nine days, and a later date
  // gets no mark.
  for (int n = 1; on && *on > day && n < 10; ++n) {
    if (timetable::AddDays(day, n) == *on) {
      out += "+" + std::to_string(n);
      break;
    }
  }
  // Happens when day is the asked date and the train arrived before midnight: asked for
  // 2025-05-20, an arrival on 2025-05-19 at 23:58 gives "23:58-1".
  if (on && *on < day) out += "-1";
  return out;
}

// A TIPLOC without a known name stands for itself, so the cell is not left blank.
std::string nameOr(const std::map<std::string, std::string>& names, const std::string& tiploc) {
  auto it = names.find(tiploc);
  return printable(it == names.end() ? tiploc : it->second);
}

std::string orDash(const std::string& s) { return s.empty() ? "-" : printable(s); }

// The cells, each but the last padded to its width, then a newline.
std::string row(std::initializer_list<std::pair<std::string, size_t>> cells) {
  std::string out;
  size_t i = 0;
  for (const auto& [text, width] : cells) {
    out += text;
    // "TIPLOC" in a width of 8 gets two spaces of padding and one as separator. A text wider than
    // its column is not cut, it shifts the rest of its row; comparing before subtracting keeps the
    // unsigned difference from wrapping to a huge count. The last cell's width is not used, hence
    // the 0 the callers give.
    if (++i < cells.size())
      out += std::string(text.size() < width ? width - text.size() : 0, ' ') + " ";
  }
  return out + "\n";
}

}  // namespace

std::string TrainTable(const TrainAnswer& a) {
  const timetable::TrainRun& r = a.Run;
  std::string out = printable(r.TrainUid) + " on " + timetable::FormatDate(r.RunDate) + ": ";
  // This state and the cancelled one end the answer on its first line; stops and associations are
  // printed only for a train that runs.
  if (r.State == timetable::RunState::NoSchedule) return out + "no schedule runs\n";
  const std::string source = r.Vstp ? "VSTP" : "SCHEDULE";
  if (r.State == timetable::RunState::Cancelled) {
    return out + "does not run (cancelled: STP " + printable(r.StpIndicator) + ", " + source +
           ")\n";
  }
  out += "runs, STP " + printable(r.StpIndicator) + " (" + source + "), headcode " +
         orDash(r.Headcode) + ", operator " + orDash(r.Operator) + "\n";
  out += row({{"TIPLOC", 8}, {"ARR", 7}, {"DEP", 7}, {"WTT ARR", 7}, {"WTT DEP", 7}, {"NAME", 0}});
  for (const timetable::TimedStop& s : r.Stops) {
    // A stop with none of the four times is a passing point. This is tested before IsPublic, so
    // that such a row is marked "(passes)" and not "(not public)".
    const bool passing =
        !s.WorkingArrival && !s.WorkingDeparture && !s.PublicArrival && !s.PublicDeparture;
    std::string name = nameOr(a.Names, s.Tiploc);
    if (passing) {
      name += " (passes)";
    } else if (!s.IsPublic) {
      name += " (not public)";
    }
    // Days are counted from the run date, so a train that runs past midnight shows "+1" from there
    // on.
    out += row({{printable(s.Tiploc), 8},
                {hhmm(s.PublicArrival, r.RunDate), 7},
                {hhmm(s.PublicDeparture, r.RunDate), 7},
                {hhmm(s.WorkingArrival, r.RunDate), 7},
                {hhmm(s.WorkingDeparture, r.RunDate), 7},
                {name, 0}});
  }
  for (const timetable::RunAssociation& j : a.Associations) {
    // "divide at Example Middle with C00002 of 2025-05-19, STP P"
    out += std::string(AssociationKindText(j.Kind)) + " at " + nameOr(a.Names, j.Location) +
           " with " + printable(j.OtherTrainUid) + " of " + timetable::FormatDate(j.OtherRunDate) +
           (j.AskedIsMain ? "" : " (the main train)") + ", STP " + printable(j.StpIndicator) + "\n";
  }
  return out;
}

const char* AssociationKindText(timetable::AssociationKind k) {
  switch (k) {
    case timetable::AssociationKind::Join:
      return "join";
    case timetable::AssociationKind::Divide:
      return "divide";
    case timetable::AssociationKind::NextWorking:
      return "next working";
  }
  // For a value outside the enumerators; TrainTable would then print the line without a kind.
  return "";
}

std::string PlaceTable(const PlaceAnswer& a) {
  std::string out = "Calls at " + printable(a.Location);
  std::string codes;
  for (const std::string& t : a.Tiplocs) codes += (codes.empty() ? "" : ", ") + printable(t);
  // The TIPLOCs the location stands for, unless it is the one TIPLOC itself.
  const bool itself = a.Tiplocs.size() == 1 && a.Tiplocs[0] == a.Location;
  // A location "ABC" that stands for the TIPLOC "ABCDEF" is headed "Calls at ABC (ABCDEF)", while
  // asking for "ABCDEF" itself gives no brackets. Nor does a location without TIPLOCs.
  if (!codes.empty() && !itself) {
    out += " (" + codes + ")";
  }
  out += " on " + timetable::FormatDate(a.Date) + ", " +
         timetable::FormatClock(a.Window.FromMinutes) + " to " +
         timetable::FormatClock(a.Window.ToMinutes) + ": " + std::to_string(a.Calls.size()) +
         (a.Calls.size() == 1 ? " train\n" : " trains\n");
  // The heading already says "0 trains", so no column titles follow.
  if (a.Calls.empty()) return out;
  // Titles and widths must stay in step with the cells of the rows below, which repeat them by
  // hand.
  out += row({{"TRAIN", 7},
              {"TIPLOC", 8},
              {"ARR", 7},
              {"DEP", 7},
              {"WTT ARR", 7},
              {"WTT DEP", 7},
              {"HEAD", 4},
              {"OP", 3},
              {"STP", 3},
              {"RUN DATE", 10},
              {"FROM -> TO", 0}});
  for (const timetable::PlaceCall& c : a.Calls) {
    const timetable::TimedStop& s = c.Stop;
    // A v marks a VSTP service; a stop for staff only is marked after the route.
    const std::string stp = printable(c.StpIndicator) + (c.Vstp ? "v" : "");
    std::string route = nameOr(a.Names, c.Origin) + " -> " + nameOr(a.Names, c.Destination);
    if (!s.IsPublic) route += " (not public)";
    // Here days are counted from the asked date, not the run's. A train of 2025-05-19 that calls
    // at 00:13 on 2025-05-20, asked for on the 20th, shows a plain "00:13" beside the run date
    // 2025-05-19, where TrainTable shows "00:13+1".
    out += row({{printable(c.TrainUid), 7},
                {printable(s.Tiploc), 8},
                {hhmm(s.PublicArrival, a.Date), 7},
                {hhmm(s.PublicDeparture, a.Date), 7},
                {hhmm(s.WorkingArrival, a.Date), 7},
                {hhmm(s.WorkingDeparture, a.Date), 7},
                {orDash(c.Headcode), 4},
                {orDash(c.Operator), 3},
                {stp, 3},
                {timetable::FormatDate(c.RunDate), 10},
                {route, 0}});
  }
  return out;
}
