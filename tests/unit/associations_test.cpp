// Which associations apply to a run: a table of cases for the STP rules, the dates and days,
// and the date indicator seen from either train.
#include "pkg/timetable/associations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using timetable::AssociationKind;
using timetable::Date;
using timetable::StoredAssociation;

// 2025-05-19 is a Monday.
constexpr Date kMonday{2025, 5, 19};
// The days either side of kMonday, for the cases where indicator P or N moves one train a day away
// from the other. All three dates lie inside the default range of AssocSpec, so a case has to move
// From or To before a date falls outside.
constexpr Date kSunday{2025, 5, 18};
constexpr Date kTuesday{2025, 5, 20};

// The defaults are one complete association, and each case changes just the fields it is about. A
// new default here alters every case that does not set that field.
struct AssocSpec {
  std::string Main = "M00001";
  std::string Assoc = "A00001";
  std::string Stp = "P";
  Date From{2025, 5, 12};
  Date To{2025, 5, 25};
  // Seven flags, Monday first: "1000000" is Mondays alone and "0000001" Sundays alone. They are
  // the days of the main train, so with indicator N an associated train met on Monday needs the
  // Sunday flag.
  std::string Days = "1111111";
  std::string Category = "JJ";
  std::string Indicator = "S";
  std::string Location = "XMPLMID";
  uint8_t Id = 1;  // the last byte of "_id": higher is stored later
};

// Turns the short form of a case into the record that AssociationsOfRun takes. Fields without a
// counterpart in AssocSpec, such as the location suffixes, keep the record's own defaults.
StoredAssociation storedAssociation(const AssocSpec& s) {
  StoredAssociation out;
  database::Association& a = out.Association;
  a.MainTrainUid = s.Main;
  a.AssocTrainUid = s.Assoc;
  a.StpIndicator = s.Stp;
  a.StartDate = database::InstantFromDate(s.From.Year, s.From.Month, s.From.Day);
  // The end is the last nanosecond of the To day, so To itself is included. A case with From and
  // To both kMonday therefore covers the whole of that Monday and nothing of Tuesday.
  a.EndDate = database::InstantFromDate(s.To.Year, s.To.Month, s.To.Day, 23, 59, 59, 999999999);
  static const char* kCodes[] = {"m", "t", "w", "th", "f", "s", "su"};
  // The second bound keeps a Days string longer than seven characters from reading past kCodes. A
  // shorter string leaves its missing days out.
  for (size_t i = 0; i < s.Days.size() && i < 7; ++i) {
    // DaysRun lists the codes of running days and has no entry for the others: "0100000" gives one
    // element, "t".
    if (s.Days[i] == '1') a.DaysRun.emplace_back(kCodes[i]);
  }
  a.Category = s.Category;
  a.DateIndicator = s.Indicator;
  a.Location = s.Location;
  // Records of one case differ in this byte alone, so it decides which counts as stored later and
  // lets the checks tell which record was chosen.
  out.Id[11] = s.Id;
  return out;
}

// What a case expects of one association of the run.
struct AssocWant {
  AssociationKind Kind;
  // True when the asked train is the association's main train. Other and OtherDate then describe
  // the associated train, and the reverse when it is false.
  bool AskedIsMain;
  std::string Other;
  // The day the other train runs, after the indicator is applied: a main on Monday with N gives
  // Tuesday, but an associated train on Monday with N gives Sunday.
  Date OtherDate;
  std::string Location;
  std::string Stp;
  uint8_t Id;
};

// Stored goes to the function in the order written, and Wants is compared by position, so the
// order of results is part of the expectation. An empty Wants means no association applies.
struct AssocCase {
  const char* Name;
  std::string Asked;
  // The day the asked train itself runs, which is not the main train's day when the asked train is
  // the associated one and the indicator is N or P.
  Date RunDate;
  std::vector<AssocSpec> Stored;
  std::vector<AssocWant> Wants;
};

// Works on its own copy, so the shared base p stays as it was for the next case. The plain
// function pointer accepts only lambdas without captures; they can still use kMonday and kTuesday
// because those are at namespace scope.
AssocSpec changed(AssocSpec s, void (*change)(AssocSpec&)) {
  change(s);
  return s;
}

TEST(AssociationsOfRun, Cases) {
  const AssocSpec p;  // a permanent join of M00001 and A00001, every day for two weeks
  const std::vector<AssocCase> cases = {
      {"a join, asked as the main train",
       "M00001",
       kMonday,
       {p},
       {{AssociationKind::Join, true, "A00001", kMonday, "XMPLMID", "P", 1}}},
      {"the same, asked as the associated train",
       "A00001",
       kMonday,
       {p},
       {{AssociationKind::Join, false, "M00001", kMonday, "XMPLMID", "P", 1}}},
      {"N: the associated train runs the next day",
       "M00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Category = "VV", s.Indicator = "N"; })},
       {{AssociationKind::Divide, true, "A00001", kTuesday, "XMPLMID", "P", 1}}},
      {"P: the associated train runs the previous day",
       "M00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Category = "NP", s.Indicator = "P"; })},
       {{AssociationKind::NextWorking, true, "A00001", kSunday, "XMPLMID", "P", 1}}},
      // Sundays only: the main runs on Sunday, the associated train on Monday.
      {"N, asked as the associated train: the main ran the day before",
       "A00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Indicator = "N", s.Days = "0000001"; })},
       {{AssociationKind::Join, false, "M00001", kSunday, "XMPLMID", "P", 1}}},
      {"P, asked as the associated train: the main runs the day after",
       "A00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Indicator = "P", s.Days = "0100000"; })},
       {{AssociationKind::Join, false, "M00001", kTuesday, "XMPLMID", "P", 1}}},
      // Mondays only: Monday's main meets Tuesday's associated train, not Monday's.
      {"N, asked as the associated train on the main's own day",
       "A00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Indicator = "N", s.Days = "1000000"; })},
       {}},
      {"not on the days it runs",
       "M00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Days = "0111111"; })},
       {}},
      {"outside its dates",
       "M00001",
       kMonday,
       {changed(p,
                [](AssocSpec& s) {
                  // Starts one day after the asked Monday, the nearest date that must already be
                  // refused.
                  s.From = {2025, 5, 20};
                })},
       {}},
      {"no association of this train", "X00001", kMonday, {p}, {}},
      // The overlay's blank category is the permanent's; its date indicator is its own.
      {"an overlay on the date wins, its blanks the permanent's",
       "M00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Category = "VV"; }), changed(p,
                                                                     [](AssocSpec& s) {
                                                                       // The permanent is VV here, not the default JJ, so
                                                                       // Divide in the result can come only from the
                                                                       // permanent's category. Tuesday comes from the
                                                                       // overlay's N, and letter O with id 2 shows that the
                                                                       // overlay is the record reported.
                                                                       s.Stp = "O", s.Category = "",
                                                                       s.Indicator = "N",
                                                                       s.From = kMonday,
                                                                       s.To = kMonday, s.Id = 2;
                                                                     })},
       {{AssociationKind::Divide, true, "A00001", kTuesday, "XMPLMID", "O", 2}}},
      {"the overlay's other days are the permanent's",
       "M00001",
       kTuesday,
       {p, changed(p,
                   [](AssocSpec& s) {
                     // Tuesday is outside the overlay, so its N must have no effect: the other
                     // train runs on Tuesday, not Wednesday. Both records have id 1 here, and the
                     // letter P tells which was taken.
                     s.Stp = "O", s.Indicator = "N", s.From = kMonday, s.To = kMonday;
                   })},
       {{AssociationKind::Join, true, "A00001", kTuesday, "XMPLMID", "P", 1}}},
      {"a cancellation on the date: none",
       "M00001",
       kMonday,
       {p, changed(p,
                   [](AssocSpec& s) {
                     // The id stays 1, the same as the permanent's, so the cancellation has to win
                     // by its letter and not by being stored later. Its blank category must not
                     // stop it from matching.
                     s.Stp = "C", s.Category = "", s.From = kMonday, s.To = kMonday;
                   })},
       {}},
      {"a cancellation that repeats the category",
       "M00001",
       kMonday,
       {p, changed(p, [](AssocSpec& s) { s.Stp = "C", s.Id = 2; })},
       {}},
      {"a cancellation seen from the associated train",
       "A00001",
       kMonday,
       {p, changed(p,
                   [](AssocSpec& s) {
                     // With the default indicator S both trains run on the same date, so the
                     // Monday cancellation has to be found from the associated train's uid too.
                     s.Stp = "C", s.Category = "", s.From = kMonday, s.To = kMonday;
                   })},
       {}},
      {"a cancellation of another day leaves this one",
       "M00001",
       kTuesday,
       {p, changed(p,
                   [](AssocSpec& s) {
                     // The cancellation ends on Monday night, and the asked Tuesday falls back to
                     // the permanent, which still covers it.
                     s.Stp = "C", s.Category = "", s.From = kMonday, s.To = kMonday;
                   })},
       {{AssociationKind::Join, true, "A00001", kTuesday, "XMPLMID", "P", 1}}},
      {"a cancellation overlays an overlay",
       "M00001",
       kMonday,
       {p, changed(p, [](AssocSpec& s) { s.Stp = "O", s.Id = 2; }),
        changed(p, [](AssocSpec& s) { s.Stp = "C", s.Category = "", s.Id = 3; })},
       {}},
      {"a new short-term association beats the permanent",
       "M00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Id = 5; }),
        changed(p, [](AssocSpec& s) { s.Stp = "N", s.Category = "NP", s.Id = 4; })},
       {{AssociationKind::NextWorking, true, "A00001", kMonday, "XMPLMID", "N", 4}}},
      {"the same letter: the one stored later",
       "M00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Category = "VV", s.Id = 7; }),
        changed(p, [](AssocSpec& s) { s.Id = 3; })},
       {{AssociationKind::Divide, true, "A00001", kMonday, "XMPLMID", "P", 7}}},
      // Another place is another association: a cancellation at one leaves the other.
      {"one pair at two places, in place order",
       "M00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Location = "XMPLZED", s.Category = "VV"; }),
        changed(p, [](AssocSpec& s) { s.Location = "XMPLAYE", s.Id = 2; }),
        changed(p,
                [](AssocSpec& s) {
                  // This cancellation covers Tuesday, so Monday's divide at the same place stands.
                  // The places are stored as ZED then AYE with ids 1 and 2, yet AYE is expected
                  // first: neither input order nor id order would give that.
                  s.Location = "XMPLZED", s.Stp = "C", s.Category = "", s.From = kTuesday,
                  s.To = kTuesday, s.Id = 3;
                })},
       {{AssociationKind::Join, true, "A00001", kMonday, "XMPLAYE", "P", 2},
        {AssociationKind::Divide, true, "A00001", kMonday, "XMPLZED", "P", 1}}},
      {"a train that is main of one and associated of another",
       "M00001",
       kMonday,
       {p,
        changed(p, [](AssocSpec& s) { s.Main = "B00001", s.Assoc = "M00001", s.Category = "NP"; })},
       {{AssociationKind::Join, true, "A00001", kMonday, "XMPLMID", "P", 1},
        {AssociationKind::NextWorking, false, "B00001", kMonday, "XMPLMID", "P", 1}}},
      {"a category of no known kind",
       "M00001",
       kMonday,
       {changed(p, [](AssocSpec& s) { s.Category = "XX"; })},
       {}},
  };
  for (const AssocCase& c : cases) {
    std::vector<StoredAssociation> candidates;
    // Nothing is filtered on the way in. Records of other trains, other days and cancelled ones
    // all reach the function, which has to sort them out itself.
    for (const AssocSpec& s : c.Stored) candidates.push_back(storedAssociation(s));
    const std::vector<timetable::RunAssociation> got =
        timetable::AssociationsOfRun(candidates, c.Asked, c.RunDate);
    // Must be an ASSERT, because the loop below indexes Wants by the position in got. A wrong
    // count ends the whole test, so the cases after it are not run.
    ASSERT_EQ(got.size(), c.Wants.size()) << c.Name;
    for (size_t i = 0; i < got.size(); ++i) {
      const AssocWant& w = c.Wants[i];
      EXPECT_EQ(got[i].Kind, w.Kind) << c.Name;
      EXPECT_EQ(got[i].AskedIsMain, w.AskedIsMain) << c.Name;
      EXPECT_EQ(got[i].OtherTrainUid, w.Other) << c.Name;
      EXPECT_EQ(got[i].OtherRunDate, w.OtherDate) << c.Name;
      EXPECT_EQ(got[i].Location, w.Location) << c.Name;
      EXPECT_EQ(got[i].StpIndicator, w.Stp) << c.Name;
      // The one byte that storedAssociation sets. It names the winning record where the other
      // fields could agree, as between two records with the same letter.
      EXPECT_EQ(got[i].Id[11], w.Id) << c.Name;
    }
  }
}

}  // namespace
