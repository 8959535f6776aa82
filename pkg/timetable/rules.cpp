// Which service of a train applies on a date, its stops' times placed on their days, and the
// trains that call at a place in a window.
#include "pkg/timetable/rules.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>

#include "pkg/timetable/civil.h"

namespace timetable {

namespace {

constexpr int kDayMinutes = 24 * 60;

int64_t dayNumber(const database::Instant& t) {
  // Whole days since 1970, toward the past.
  return t.Seconds >= 0 ? t.Seconds / 86400 : -((-t.Seconds + 86399) / 86400);
}

// True when a wins over b, both applying and ranked.
bool winsOver(const StoredService& a, int rankA, const StoredService& b, int rankB) {
  if (rankA != rankB) return rankA < rankB;
  if (a.Service.Vstp != b.Service.Vstp) return a.Service.Vstp;
  return a.Id > b.Id;
}

// The winner among services of one train, or none when none applies on date.
const StoredService* winnerOf(const std::vector<const StoredService*>& services, const Date& date) {
  const StoredService* best = nullptr;
  int bestRank = 0;
  for (const StoredService* s : services) {
    const std::optional<int> rank = StpRank(s->Service.StpIndicator);
    if (!rank || !AppliesOn(s->Service, date)) continue;
    if (best == nullptr || winsOver(*s, *rank, *best, bestRank)) {
      best = s;
      bestRank = *rank;
    }
  }
  return best;
}

// A stored "HHMM" as minutes after midnight; anything else is no time.
std::optional<int> storedMinutes(const std::string& t) {
  if (t.size() != 4) return std::nullopt;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int hours = (t[0] - '0') * 10 + (t[1] - '0');
  const int minutes = (t[2] - '0') * 10 + (t[3] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

std::optional<int> storedPublicMinutes(const std::string& t) {
  if (t == "0000") return std::nullopt;  // no public time, not midnight
  return storedMinutes(t);
}

// Minutes of the run's day, counted on past midnight: each time that is earlier than the one
// before it in running order is on the next day.
class RunClock {
 public:
  int Place(int minuteOfDay) {
    int at = day_ + minuteOfDay;
    if (last_ && at < *last_) {
      day_ += kDayMinutes;
      at += kDayMinutes;
    }
    last_ = at;
    return at;
  }

 private:
  int day_ = 0;
  std::optional<int> last_;
};

// A public time goes on the day that puts it nearest the same event's working time: the two
// can differ by a minute or two either way, across midnight too.
int nearest(int minuteOfDay, int reference) {
  const int base = reference - ((reference % kDayMinutes) + kDayMinutes) % kDayMinutes;
  int best = base + minuteOfDay;
  for (int candidate : {best - kDayMinutes, best + kDayMinutes}) {
    if (std::abs(candidate - reference) < std::abs(best - reference)) best = candidate;
  }
  return best;
}

std::vector<TimedStop> placeStops(const std::vector<database::Stop>& stops, const Date& date) {
  std::vector<TimedStop> out;
  out.reserve(stops.size());
  RunClock clock;
  const auto moment = [&](std::optional<int> minutes) -> std::optional<LocalMoment> {
    if (!minutes) return std::nullopt;
    return LondonMoment(date, *minutes);
  };
  for (const database::Stop& s : stops) {
    const std::optional<int> pa = storedPublicMinutes(s.PublicArrival);
    const std::optional<int> pd = storedPublicMinutes(s.PublicDeparture);
    const std::optional<int> wa = storedMinutes(s.WttArrival);
    const std::optional<int> wd = storedMinutes(s.WttDeparture);
    // The working times carry the run across midnight; a public time stands in for a missing
    // working one.
    std::optional<int> arrival;
    std::optional<int> departure;
    if (wa || pa) arrival = clock.Place(wa ? *wa : *pa);
    if (wd || pd) departure = clock.Place(wd ? *wd : *pd);
    TimedStop t;
    t.Tiploc = s.Tiploc;
    t.IsPublic = s.IsPublic;
    t.WorkingArrival = moment(wa ? arrival : std::nullopt);
    t.WorkingDeparture = moment(wd ? departure : std::nullopt);
    t.PublicArrival = moment(pa ? std::optional<int>(nearest(*pa, *arrival)) : std::nullopt);
    t.PublicDeparture = moment(pd ? std::optional<int>(nearest(*pd, *departure)) : std::nullopt);
    out.push_back(std::move(t));
  }
  return out;
}

TrainRun runOf(const StoredService* winner, std::string_view trainUid, const Date& date) {
  TrainRun run;
  run.TrainUid = std::string(trainUid);
  run.RunDate = date;
  if (winner == nullptr) return run;
  const database::Service& s = winner->Service;
  run.StpIndicator = s.StpIndicator;
  run.Vstp = s.Vstp;
  run.Headcode = s.Headcode;
  run.Operator = s.Operator;
  if (s.StpIndicator == "C") {
    run.State = RunState::Cancelled;
    return run;
  }
  run.State = RunState::Runs;
  run.Stops = placeStops(s.Stops, date);
  return run;
}

bool oneOf(const std::string& tiploc, const std::vector<std::string>& tiplocs) {
  return std::find(tiplocs.begin(), tiplocs.end(), tiploc) != tiplocs.end();
}

// The time that places a call: its departure, else its arrival; public before working.
std::optional<LocalMoment> callMoment(const TimedStop& s) {
  for (const std::optional<LocalMoment>* m :
       {&s.PublicDeparture, &s.WorkingDeparture, &s.PublicArrival, &s.WorkingArrival}) {
    if (*m) return **m;
  }
  return std::nullopt;
}

}  // namespace

bool RunsOnDate(const database::Instant& start, const database::Instant& end,
                const std::vector<std::string>& daysRun, const Date& date) {
  static constexpr std::string_view kDayCodes[] = {"m", "t", "w", "th", "f", "s", "su"};
  if (start.IsZero() || end.IsZero()) return false;
  const int64_t day = SysDays(date).time_since_epoch().count();
  if (day < dayNumber(start) || day > dayNumber(end)) return false;
  const std::string_view code = kDayCodes[Weekday(date)];
  return std::find(daysRun.begin(), daysRun.end(), code) != daysRun.end();
}

std::optional<int> StpRank(std::string_view stp) {
  static constexpr std::string_view kOrder[] = {"C", "N", "O", "P"};
  for (size_t i = 0; i < std::size(kOrder); ++i) {
    if (stp == kOrder[i]) return static_cast<int>(i);
  }
  return std::nullopt;
}

bool AppliesOn(const database::Service& s, const Date& date) {
  return RunsOnDate(s.ScheduleStartDate, s.ScheduleEndDate, s.DaysRun, date);
}

TrainRun ResolveTrain(const std::vector<StoredService>& candidates, std::string_view trainUid,
                      const Date& date) {
  std::vector<const StoredService*> train;
  for (const StoredService& s : candidates) {
    if (s.Service.TrainUid == trainUid) train.push_back(&s);
  }
  return runOf(winnerOf(train, date), trainUid, date);
}

std::vector<PlaceCall> CallsAt(const std::vector<StoredService>& candidates,
                               const std::vector<std::string>& tiplocs, const Date& date,
                               const Window& window) {
  // The window stays on date: only the runs of date and the day before are resolved.
  const int64_t from = LondonMoment(date, std::max(window.FromMinutes, 0)).UnixSeconds;
  const int64_t to =
      LondonMoment(date, std::min(window.ToMinutes, kDayMinutes - 1)).UnixSeconds + 59;

  std::vector<const StoredService*> byTrain;
  byTrain.reserve(candidates.size());
  for (const StoredService& s : candidates) byTrain.push_back(&s);
  std::stable_sort(byTrain.begin(), byTrain.end(), [](const auto* a, const auto* b) {
    return a->Service.TrainUid < b->Service.TrainUid;
  });

  std::vector<PlaceCall> calls;
  std::vector<const StoredService*> train;
  for (auto first = byTrain.begin(); first != byTrain.end();) {
    const std::string& uid = (*first)->Service.TrainUid;
    auto last = std::find_if(first, byTrain.end(),
                             [&](const auto* s) { return s->Service.TrainUid != uid; });
    train.assign(first, last);
    first = last;
    for (const Date& runDate : {AddDays(date, -1), date}) {
      const StoredService* winner = winnerOf(train, runDate);
      if (winner == nullptr) continue;
      const std::vector<database::Stop>& stops = winner->Service.Stops;
      if (std::none_of(stops.begin(), stops.end(),
                       [&](const database::Stop& s) { return oneOf(s.Tiploc, tiplocs); })) {
        continue;
      }
      const TrainRun run = runOf(winner, uid, runDate);
      for (const TimedStop& stop : run.Stops) {
        if (!oneOf(stop.Tiploc, tiplocs)) continue;
        const std::optional<LocalMoment> at = callMoment(stop);
        if (!at || at->UnixSeconds < from || at->UnixSeconds > to) continue;
        calls.push_back(PlaceCall{run.TrainUid, run.RunDate, run.Headcode, run.Operator,
                                  run.StpIndicator, run.Vstp, stop, run.Stops.front().Tiploc,
                                  run.Stops.back().Tiploc, *at});
      }
    }
  }
  std::stable_sort(calls.begin(), calls.end(), [](const PlaceCall& a, const PlaceCall& b) {
    if (a.At.UnixSeconds != b.At.UnixSeconds) return a.At.UnixSeconds < b.At.UnixSeconds;
    if (a.TrainUid != b.TrainUid) return a.TrainUid < b.TrainUid;
    return a.RunDate < b.RunDate;
  });
  return calls;
}

}  // namespace timetable
