#include "pkg/timetable/associations.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "pkg/database/instant.h"
#include "pkg/timetable/civil.h"

namespace timetable {

namespace {

// The association's dates include date and its days-run has date's weekday. One without an
// end date that reads applies on no day, as a schedule without one.
bool appliesOn(const database::Association& a, const Date& date) {
  return RunsOnDate(a.StartDate, a.EndDate, a.DaysRun, date);
}

// Days from the main train's run to the associated train's.
int dayOffset(const std::string& indicator) {
  if (indicator == "N") return 1;
  if (indicator == "P") return -1;
  return 0;
}

std::optional<AssociationKind> kindOf(const std::string& category) {
  if (category == "JJ") return AssociationKind::Join;
  if (category == "VV") return AssociationKind::Divide;
  if (category == "NP") return AssociationKind::NextWorking;
  return std::nullopt;
}

// The same pair of trains at the same place: the associations that overlay one another.
bool samePair(const database::Association& a, const database::Association& b) {
  return a.MainTrainUid == b.MainTrainUid && a.AssocTrainUid == b.AssocTrainUid &&
         a.Location == b.Location && a.BaseLocationSuffix == b.BaseLocationSuffix &&
         a.AssocLocationSuffix == b.AssocLocationSuffix;
}

using Pair = std::vector<const StoredAssociation*>;

// The pair's association that wins on the main train's run date; none when none applies.
const StoredAssociation* winnerOn(const Pair& pair, const Date& mainDate,
                                  std::string_view onlyStp = "") {
  const StoredAssociation* best = nullptr;
  int bestRank = 0;
  for (const StoredAssociation* s : pair) {
    const std::optional<int> rank = StpRank(s->Association.StpIndicator);
    if (!rank || !appliesOn(s->Association, mainDate)) continue;
    if (!onlyStp.empty() && s->Association.StpIndicator != onlyStp) continue;
    if (best == nullptr || *rank < bestRank || (*rank == bestRank && best->Id < s->Id)) {
      best = s;
      bestRank = *rank;
    }
  }
  return best;
}

// The winner as it stands on mainDate: an overlay's blank fields are the permanent's.
database::Association asItStands(const StoredAssociation& winner, const Pair& pair,
                                 const Date& mainDate) {
  database::Association a = winner.Association;
  if (a.StpIndicator != "O") return a;
  const StoredAssociation* permanent = winnerOn(pair, mainDate, "P");
  if (permanent == nullptr) return a;
  const database::Association& p = permanent->Association;
  if (a.Category.empty()) a.Category = p.Category;
  if (a.DateIndicator.empty()) a.DateIndicator = p.DateIndicator;
  if (a.DiagramType.empty()) a.DiagramType = p.DiagramType;
  return a;
}

}  // namespace

std::vector<RunAssociation> AssociationsOfRun(const std::vector<StoredAssociation>& candidates,
                                              std::string_view trainUid, const Date& runDate) {
  std::vector<Pair> pairs;
  for (const StoredAssociation& s : candidates) {
    const database::Association& a = s.Association;
    if (a.MainTrainUid != trainUid && a.AssocTrainUid != trainUid) continue;
    auto pair = std::find_if(pairs.begin(), pairs.end(),
                             [&](const Pair& p) { return samePair(p.front()->Association, a); });
    if (pair == pairs.end()) {
      pairs.push_back({&s});
    } else {
      pair->push_back(&s);
    }
  }

  std::vector<RunAssociation> out;
  for (const Pair& pair : pairs) {
    const database::Association& first = pair.front()->Association;
    const bool asMain = first.MainTrainUid == trainUid;
    // As the main train, the association's date is the run's. As the associated train, the
    // main's run may be the day before, the same day or the day after, as the association
    // that wins on that day says.
    for (int back = asMain ? 0 : -1; back <= (asMain ? 0 : 1); ++back) {
      const Date mainDate = AddDays(runDate, back);
      const StoredAssociation* winner = winnerOn(pair, mainDate);
      if (winner == nullptr || winner->Association.StpIndicator == "C") continue;
      const database::Association a = asItStands(*winner, pair, mainDate);
      const std::optional<AssociationKind> kind = kindOf(a.Category);
      if (!kind) continue;
      const Date assocDate = AddDays(mainDate, dayOffset(a.DateIndicator));
      if (!asMain && assocDate != runDate) continue;
      RunAssociation r;
      r.Kind = *kind;
      r.AskedIsMain = asMain;
      r.OtherTrainUid = asMain ? a.AssocTrainUid : a.MainTrainUid;
      r.OtherRunDate = asMain ? assocDate : mainDate;
      r.Location = a.Location;
      r.BaseLocationSuffix = a.BaseLocationSuffix;
      r.AssocLocationSuffix = a.AssocLocationSuffix;
      r.StpIndicator = a.StpIndicator;
      r.Id = winner->Id;
      out.push_back(std::move(r));
    }
  }
  std::sort(out.begin(), out.end(), [](const RunAssociation& x, const RunAssociation& y) {
    return std::tie(x.Location, x.OtherTrainUid, x.OtherRunDate, x.BaseLocationSuffix,
                    x.AssocLocationSuffix) < std::tie(y.Location, y.OtherTrainUid, y.OtherRunDate,
                                                      y.BaseLocationSuffix, y.AssocLocationSuffix);
  });
  return out;
}

}  // namespace timetable
