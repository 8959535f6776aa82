// Which generation an import writes into, and what it must sweep first: a table of records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dbAccess/cif_imports.h"
#include "dbAccess/cif_store.h"

namespace {

bson_oid_t oid(int n) {
  bson_oid_t id{};
  id.bytes[11] = static_cast<uint8_t>(n);
  return id;
}

// gen 0: a record of a version before generations.
CifImportRecord rec(bool full, const char* outcome, int gen, int32_t from, int32_t to,
                    bool swept = false) {
  CifImportRecord r;
  r.Id = oid(100 + gen);
  r.Full = full;
  r.Outcome = outcome;
  if (gen != 0) r.Generation = oid(gen);
  r.BatchFrom = from;
  r.BatchTo = to;
  r.Swept = swept;
  return r;
}

struct PlanCase {
  const char* Name;
  std::vector<CifImportRecord> Records;
  CifFileType Type;
  int Generation;  // what the plan writes into; 99 is the new import itself
  int32_t FirstBatch;
  // Each sweep: generation, group count, records to mark.
  std::vector<std::tuple<int, int32_t, std::vector<size_t>>> Sweeps;
};

class CifWritePlanCases : public testing::TestWithParam<PlanCase> {};

TEST_P(CifWritePlanCases, Plans) {
  const PlanCase& c = GetParam();
  const CifWritePlan plan = PlanCifWrites(c.Records, c.Type, oid(99));
  const bson_oid_t want = oid(c.Generation);
  EXPECT_TRUE(bson_oid_equal(&plan.Generation, &want) != 0)
      << "generation " << static_cast<int>(plan.Generation.bytes[11]);
  EXPECT_EQ(plan.FirstBatch, c.FirstBatch);
  ASSERT_EQ(plan.Sweeps.size(), c.Sweeps.size());
  for (size_t i = 0; i < c.Sweeps.size(); ++i) {
    const auto& [gen, batches, records] = c.Sweeps[i];
    const bson_oid_t g = oid(gen);
    EXPECT_TRUE(bson_oid_equal(&plan.Sweeps[i].Generation, &g) != 0) << i;
    EXPECT_EQ(plan.Sweeps[i].Batches, batches) << i;
    EXPECT_EQ(plan.Sweeps[i].Records, records) << i;
  }
}

const bool kSwept = true;

INSTANTIATE_TEST_SUITE_P(
    Cases, CifWritePlanCases,
    testing::Values(
        PlanCase{"NothingRecordedFull", {}, CifFileType::Full, 99, 0, {}},
        PlanCase{"NothingRecordedUpdateBeginsItsOwn", {}, CifFileType::Update, 99, 0, {}},
        PlanCase{"FullBesideTheCurrentSweepsNothingYet",
                 {rec(true, kCifComplete, 1, 0, 3)},
                 CifFileType::Full,
                 99,
                 0,
                 {}},
        PlanCase{"UpdateWritesAfterTheGenerationsLastGroup",
                 {rec(true, kCifComplete, 1, 0, 3), rec(false, kCifComplete, 1, 3, 4),
                  rec(false, kCifFailed, 1, 4, 6)},
                 CifFileType::Update,
                 1,
                 6,
                 {}},
        // A full import that died running, or failed and could not take itself back.
        PlanCase{"UnfinishedFullIsTakenBack",
                 {rec(true, kCifComplete, 1, 0, 3), rec(true, kCifRunning, 2, 0, 5),
                  rec(true, kCifFailed, 3, 0, 2)},
                 CifFileType::Update,
                 1,
                 3,
                 {{2, 5, {1}}, {3, 2, {2}}}},
        PlanCase{"TakenBackOnceOnly",
                 {rec(true, kCifComplete, 1, 0, 3), rec(true, kCifRolledBack, 2, 0, 5, kSwept)},
                 CifFileType::Full,
                 99,
                 0,
                 {}},
        // A complete full import whose sweep of the one before was cut short.
        PlanCase{"ReplacedGenerationLeftUnsweptGoesWithItsUpdates",
                 {rec(true, kCifComplete, 1, 0, 3), rec(false, kCifComplete, 1, 3, 4),
                  rec(true, kCifComplete, 2, 0, 2)},
                 CifFileType::Update,
                 2,
                 2,
                 {{1, 4, {0, 1}}}},
        PlanCase{"TheCurrentGenerationIsNeverSwept",
                 {rec(true, kCifComplete, 1, 0, 3), rec(false, kCifFailed, 1, 3, 4)},
                 CifFileType::Full,
                 99,
                 0,
                 {}},
        // The commit's own plan: the new import is now the latest complete one.
        PlanCase{"CommitSweepsEveryOtherGeneration",
                 {rec(true, kCifComplete, 1, 0, 3), rec(false, kCifComplete, 1, 3, 4),
                  rec(true, kCifComplete, 99, 0, 7)},
                 CifFileType::Full,
                 99,
                 7,
                 {{1, 4, {0, 1}}}},
        // Records of an earlier version name no generation: nothing to sweep by group.
        PlanCase{"RecordsWithoutAGenerationAreLeftToTheSweepOfUntaggedData",
                 {rec(true, kCifComplete, 0, 0, 0), rec(false, kCifComplete, 0, 0, 0)},
                 CifFileType::Update,
                 99,
                 0,
                 {}},
        PlanCase{"UpdateAfterAnUntaggedFullBeginsItsOwnThenTheNextFollowsIt",
                 {rec(true, kCifComplete, 0, 0, 0), rec(false, kCifComplete, 5, 0, 2)},
                 CifFileType::Update,
                 5,
                 2,
                 {}}),
    [](const testing::TestParamInfo<PlanCase>& i) { return std::string(i.param.Name); });

}  // namespace

namespace {

database::DeleteQuery deleteKey(const char* uid, int day) {
  return {uid, database::InstantFromDate(2025, 5, day), "P"};
}

// A statement a start date, in date order, and none with more than its bound of keys.
TEST(GroupCifDeletes, OneGroupAStartDateBounded) {
  std::vector<database::DeleteQuery> keys = {deleteKey("B00001", 20), deleteKey("A00001", 19),
                                             deleteKey("C00001", 20)};
  for (size_t i = 0; i < kCifDeleteGroup + 2; ++i) keys.push_back(deleteKey("D00001", 21));
  std::vector<std::vector<database::DeleteQuery>> groups = GroupCifDeletes(keys);
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0].size(), 1u);
  EXPECT_EQ(groups[0][0].TrainUid, "A00001");
  ASSERT_EQ(groups[1].size(), 2u);
  EXPECT_EQ(groups[1][0].TrainUid, "B00001");  // the keys' own order within a date
  EXPECT_EQ(groups[1][1].TrainUid, "C00001");
  EXPECT_EQ(groups[2].size(), kCifDeleteGroup);
  EXPECT_EQ(groups[3].size(), 2u);
}

}  // namespace
