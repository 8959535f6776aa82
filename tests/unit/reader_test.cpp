// Reading message bodies into the VSTP records: key folding, skipped keys, type mismatches,
// null against absent against empty, duplicates and bodies that are not JSON.
#include "pkg/upstreamApi/reader.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sample.h"

namespace {

using upstreamApi::MsgData;
using upstreamApi::Schedule;

// The reading problem's text, or "" when the body read cleanly; a failure always has a text.
std::string readError(std::string_view body, MsgData& out) {
  // Result converts to true on success, so Error() is asked for only after a failure.
  const dyb::Result<> read = upstreamApi::ReadMsgData(body, out);
  if (read) return "";
  // Callers take "" to mean a clean read, so a failure with an empty text would pass for success;
  // it is reported here instead.
  EXPECT_NE(read.Error(), "") << "a failure without a text";
  return read.Error();
}

// A body with one segment holding the given members.
std::string withSegment(const std::string& members) {
  // members is pasted in as raw JSON between the braces, so it must bring its own quotes and
  // commas.
  return WithSchedule(R"("schedule_segment":[{)" + members + "}]");
}

// A body with one segment holding one location with the given members.
std::string withLocation(const std::string& members) {
  // Built on withSegment, which puts the location at schedule_segment[0].schedule_location[0].
  return withSegment(R"("schedule_location":[{)" + members + "}]");
}

// Texts come through as sent: the speed is still "224" and times keep six digits. Correcting and
// cutting them is left to the parser, so a change here would reach it as different input.
TEST(Reader, ReadsTheSampleMessage) {
  MsgData d;
  ASSERT_EQ(readError(Fixture("vstp-create-speed.json"), d), "");
  const Schedule& s = d.Data.CIFMsg;
  EXPECT_EQ(s.TransactionType, "Create");
  EXPECT_EQ(s.ScheduleStartDate, "2024-03-25");
  EXPECT_EQ(s.ScheduleEndDate, "2024-03-31");
  EXPECT_EQ(s.ScheduleDaysRun, "1111100");
  EXPECT_EQ(s.CIFTrainUID, "C12345");
  EXPECT_EQ(s.CIFSTPIndicator, "O");
  // The lists are optionals, and dereferencing an unset one is undefined, so ASSERT stops the test
  // before the accesses below.
  ASSERT_TRUE(s.ScheduleSegment.has_value());
  ASSERT_EQ(s.ScheduleSegment->size(), 1u);
  const auto& seg = s.ScheduleSegment->front();
  EXPECT_EQ(seg.SignallingID, "1Z45");
  EXPECT_EQ(seg.ATOCCode, "SW");
  EXPECT_EQ(seg.CIFTrainCategory, "OO");
  EXPECT_EQ(seg.CIFHeadcode, "");
  EXPECT_EQ(seg.CIFPowerType, "EMU");
  EXPECT_EQ(seg.CIFSpeed, "224");
  ASSERT_TRUE(seg.ScheduleLocation.has_value());
  std::vector<std::string> tiplocs;
  for (const auto& loc : *seg.ScheduleLocation) tiplocs.push_back(loc.Tiploc.Tiploc.TiplocId);
  EXPECT_EQ(tiplocs,
            (std::vector<std::string>{"WOKNGHM", "BRACKNL", "ASCOTJN", "ASCOT", "STAINES"}));
  const auto& second = (*seg.ScheduleLocation)[1];
  EXPECT_EQ(second.ScheduledArrivalTime, "125630");
  EXPECT_EQ(second.ScheduledDepartureTime, "125730");
  // A lone blank is kept, because the reader does not trim.
  EXPECT_EQ(second.ScheduledPassTime, " ");
  EXPECT_EQ(second.PublicArrivalTime, "125600");
  EXPECT_EQ(second.PublicDepartureTime, "125700");
  EXPECT_EQ(second.CIFPlatform, "2");
  EXPECT_EQ(second.CIFLine, "");
}

TEST(Reader, TextKeepsTheExactBytes) {
  MsgData d;
  ASSERT_EQ(readError(WithSchedule(R"("CIF_train_uid":" 4\u00003\t\u00e9\ud83d\ude82")"), d), "");
  // The length is given because construction from a bare pointer would stop at the NUL. The 11
  // bytes are five up to the tab, two for é and four for the surrogate pair, which becomes one
  // character. The literal is split after \0 because "\03" would be read as a single octal escape.
  EXPECT_EQ(d.Data.CIFMsg.CIFTrainUID, std::string(" 4\0"
                                                   "3\t\xC3\xA9\xF0\x9F\x9A\x82",
                                                   11));
}

// Matches says whether Key must be taken for the known name it stands for.
struct KeyCase {
  const char* Key;  // as written in the body, JSON-escaped
  bool TopLevel;    // stands for "VSTPCIFMsgV1" rather than "CIF_speed"
  bool Matches;
  // Lets GoogleTest name the failing key instead of dumping the bytes of the struct.
  friend void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.Key; }
};

class KeyFolding : public testing::TestWithParam<KeyCase> {};

// The outcome is read off the speed in both kinds of case. For a TopLevel key the speed sits under
// ordinary names inside it, so a key that fails to match loses the whole message, and the speed
// stays "".
TEST_P(KeyFolding, MatchesBySimpleCaseFolding) {
  const KeyCase& c = GetParam();
  std::string key = std::string("\"") + c.Key + "\"";
  std::string body = c.TopLevel
                         ? "{" + key + R"(:{"schedule":{"schedule_segment":[{"CIF_speed":"75"}]}}})"
                         : withSegment(key + R"(:"75")");
  MsgData d;
  // An unmatched key is skipped and is not an error, so the read must be clean whichever way the
  // case goes.
  ASSERT_EQ(readError(body, d), "");
  std::string speed;
  // When the top-level key does not match there is no segment list, and front() must not be
  // reached.
  if (d.Data.CIFMsg.ScheduleSegment && !d.Data.CIFMsg.ScheduleSegment->empty()) {
    speed = d.Data.CIFMsg.ScheduleSegment->front().CIFSpeed;
  }
  EXPECT_EQ(speed, c.Matches ? "75" : "") << c.Key;
}

// The doubled backslashes put JSON escapes into the body. Folding goes character by character:
// long s (U+017F) becomes s and the Kelvin sign (U+212A) becomes k, while accented, Cyrillic and
// fullwidth lookalikes stay different letters. A Kelvin sign before "speed" therefore adds a k and
// makes another name.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyFolding,
    testing::Values(KeyCase{"CIF_speed", false, true}, KeyCase{"cif_speed", false, true},
                    KeyCase{"CIF_SPEED", false, true}, KeyCase{"cIf_SpEeD", false, true},
                    KeyCase{"\\u0043IF_speed", false, true},  // escapes are read before matching
                    KeyCase{"CIF_\\u017Fpeed", false, true},  // long s folds to s
                    KeyCase{"CIF_\\u017FPEED", false, true},
                    KeyCase{"CIF_\\u017Fpeed ", false, false}, KeyCase{"CIF_speed_", false, false},
                    KeyCase{"CIF_spee", false, false}, KeyCase{"CIF-speed", false, false},
                    KeyCase{"CIF_sp\\u0117ed", false, false},   // e with dot above is not e
                    KeyCase{"\\u0421IF_speed", false, false},   // Cyrillic Es is not C
                    KeyCase{"CIF_\\uFF33peed", false, false},   // fullwidth S is not S
                    KeyCase{"CIF_\\u212Aspeed", false, false},  // Kelvin sign is a k, not nothing
                    KeyCase{"vstpcifmsgv1", true, true}, KeyCase{"VSTPCIFMSGV1", true, true},
                    KeyCase{"V\\u017FTPCIFMsgV1", true, true},
                    KeyCase{"V\\u212ASTPCIFMsgV1", true, false}));

// Keys of the shortest and longest names, in any case, and a long s that makes the key longer
// in bytes than the name it folds to.
TEST(Reader, FoldsKeysOfEveryLength) {
  MsgData d;
  // Long s takes two bytes in UTF-8 against one for s, so the first key is a byte longer than the
  // name it matches, and comparing byte lengths before folding would lose it. The empty key, the
  // four NULs and "tipl", which is only the start of a name, must be skipped.
  ASSERT_EQ(readError(withLocation(R"("\u017FCHEDULED_DEPARTURE_TIME":"125100",
                                        "Public_Arrival_Time":"125600","cif_LINE":"F",
                                        "":"x","\u0000\u0000\u0000\u0000":"x","tipl":"x",
                                        "LOCATION":{"TIPLOC":{"TIPLOC_ID":"ASCOT"}},
                                        "locatio\u017F":{"tiploc":{"tiploc_id":"WRONG"}})"),
                      d),
            "");
  const auto& loc = d.Data.CIFMsg.ScheduleSegment->front().ScheduleLocation->front();
  EXPECT_EQ(loc.ScheduledDepartureTime, "125100");
  EXPECT_EQ(loc.PublicArrivalTime, "125600");
  EXPECT_EQ(loc.CIFLine, "F");
  // The last key folds to a name ending in s where "location" has n, so it is skipped. As it comes
  // later, a false match would overwrite ASCOT with WRONG.
  EXPECT_EQ(loc.Tiploc.Tiploc.TiplocId, "ASCOT");
}

// Known names are planted inside unknown values: a "schedule" of 5 under "other" and a
// CIF_train_uid of 7 under "x". Skipping must pass over the whole value, because matching names
// inside it would report a wrong type and spoil the clean read.
TEST(Reader, SkipsUnknownKeysAtEveryDepth) {
  std::string body = R"({"other":[1,{"schedule":5}],"VSTPCIFMsgV1":{"Sender":{"a":[true,null]},
    "timestamp":"1","schedule":{"x":{"CIF_train_uid":7},"CIF_train_uid":"C1",
    "schedule_segment":[{"uic_code":{},"CIF_speed":"75","schedule_location":[{"CIF_path":[],
    "location":{"z":1,"tiploc":{"tiploc_id":"ASCOT","name":false}}}]}]}}})";
  MsgData d;
  ASSERT_EQ(readError(body, d), "");
  EXPECT_EQ(d.Data.CIFMsg.CIFTrainUID, "C1");
  ASSERT_TRUE(d.Data.CIFMsg.ScheduleSegment);
  EXPECT_EQ(d.Data.CIFMsg.ScheduleSegment->front().CIFSpeed, "75");
  EXPECT_EQ(d.Data.CIFMsg.ScheduleSegment->front().ScheduleLocation->front().Tiploc.Tiploc.TiplocId,
            "ASCOT");
}

// Each Body must hold the uid "C1", which the shared check looks for. ErrorHas is matched as a
// part of the text, so it can leave out the start of the path.
struct MismatchCase {
  const char* Name;
  std::string Body;
  const char* ErrorHas;  // the place named in the error text
};

class TypeMismatch : public testing::TestWithParam<MismatchCase> {};

// The mismatched field stays empty; everything else is still read.
TEST_P(TypeMismatch, LeavesTheFieldEmptyAndReadsTheRest) {
  const MismatchCase& c = GetParam();
  MsgData d;
  std::string err = readError(c.Body, d);
  EXPECT_NE(err.find(c.ErrorHas), std::string::npos) << err;
  // The uid follows the wrong value in some bodies and comes before it in others, as in
  // NumberForListElement; it must survive in both.
  EXPECT_EQ(d.Data.CIFMsg.CIFTrainUID, "C1") << "fields after the mismatch are read";
}

// The texts pin down the path, with positions counted from zero, and both type names. Nothing is
// converted to fit: a number does not become text, and a single object is not taken as a list of
// one.
INSTANTIATE_TEST_SUITE_P(
    Cases, TypeMismatch,
    testing::Values(
        MismatchCase{"NumberForText",
                     WithSchedule(R"("schedule_segment":[{"CIF_speed":75,"atoc_code":"GW"}],
                                     "CIF_train_uid":"C1")"),
                     "schedule_segment[0].CIF_speed: expected string, found number"},
        MismatchCase{"ObjectForList",
                     WithSchedule(R"("schedule_segment":{"CIF_speed":"75"},"CIF_train_uid":"C1")"),
                     "schedule.schedule_segment: expected array, found object"},
        MismatchCase{"TextForObject",
                     WithSchedule(R"("schedule_segment":[{"schedule_location":[{"location":"X"}]}],
                                     "CIF_train_uid":"C1")"),
                     "schedule_location[0].location: expected object, found string"},
        MismatchCase{"BoolForText",
                     WithSchedule(R"("CIF_train_uid":"C1","schedule_segment":[{"schedule_location":
                                     [{"location":{"tiploc":{"tiploc_id":true}}}]}])"),
                     "location.tiploc.tiploc_id: expected string, found boolean"},
        MismatchCase{"NumberForListElement",
                     WithSchedule(R"("CIF_train_uid":"C1","schedule_segment":[7,{}])"),
                     "schedule.schedule_segment[0]: expected object, found number"},
        // Out of range for a double, but well-formed JSON.
        MismatchCase{"HugeNumberForText",
                     WithSchedule(R"("transaction_type":1e400,"CIF_train_uid":"C1")"),
                     "schedule.transaction_type: expected string, found number"}),
    [](const testing::TestParamInfo<MismatchCase>& i) { return std::string(i.param.Name); });

// An element of the wrong type still takes its place. "x" at position 1 becomes a default segment,
// so the third element stays at position 2 instead of moving down.
TEST(Reader, MismatchKeepsOtherFieldsAndListPositions) {
  MsgData d;
  std::string err = readError(
      WithSchedule(
          R"("schedule_segment":[{"CIF_speed":75,"atoc_code":"GW"},"x",{"CIF_speed":"9"}])"),
      d);
  EXPECT_FALSE(err.empty());
  ASSERT_TRUE(d.Data.CIFMsg.ScheduleSegment);
  ASSERT_EQ(d.Data.CIFMsg.ScheduleSegment->size(), 3u);
  EXPECT_EQ((*d.Data.CIFMsg.ScheduleSegment)[0].CIFSpeed, "");
  EXPECT_EQ((*d.Data.CIFMsg.ScheduleSegment)[0].ATOCCode, "GW");
  EXPECT_EQ((*d.Data.CIFMsg.ScheduleSegment)[1], upstreamApi::ScheduleSegment{});
  EXPECT_EQ((*d.Data.CIFMsg.ScheduleSegment)[2].CIFSpeed, "9");
}

// All three fields have wrong types, and the one that comes first in the body is reported; the
// later two neither replace its text nor add to it.
TEST(Reader, ReportsTheFirstMismatchOnly) {
  MsgData d;
  std::string err = readError(WithSchedule(R"("transaction_type":1,"CIF_train_uid":[],
                                  "CIF_stp_indicator":{})"),
                              d);
  EXPECT_NE(err.find("transaction_type"), std::string::npos) << err;
  EXPECT_EQ(err.find("CIF_train_uid"), std::string::npos) << err;
  EXPECT_EQ(err.find("CIF_stp_indicator"), std::string::npos) << err;
}

// HasList false means the optional is unset. Size counts only when HasList is true.
struct ListCase {
  const char* Name;
  std::string Body;
  bool HasList;
  size_t Size;
};

class SegmentList : public testing::TestWithParam<ListCase> {};

// unmarshalData depends on this difference: it warns "nil" for an unset list and "empty" for one
// without elements.
TEST_P(SegmentList, AbsentOrNullIsNoListEmptyArrayIsEmptyList) {
  const ListCase& c = GetParam();
  MsgData d;
  ASSERT_EQ(readError(c.Body, d), "");
  EXPECT_EQ(d.Data.CIFMsg.ScheduleSegment.has_value(), c.HasList);
  if (c.HasList) {
    EXPECT_EQ(d.Data.CIFMsg.ScheduleSegment->size(), c.Size);
  }
  EXPECT_EQ(d.Data.CIFMsg.CIFTrainUID, "C1");
}

// A null element still counts, so [null] has size 1. A repeated list replaces the earlier one: two
// elements followed by one give 1, not 3, and the upper case of the second key makes no
// difference. A later null clears the list, unlike a later null for text, which leaves the earlier
// text in place.
INSTANTIATE_TEST_SUITE_P(
    Cases, SegmentList,
    testing::Values(
        ListCase{"Absent", WithSchedule(R"("CIF_train_uid":"C1")"), false, 0},
        ListCase{"Null", WithSchedule(R"("CIF_train_uid":"C1","schedule_segment":null)"), false, 0},
        ListCase{"Empty", WithSchedule(R"("CIF_train_uid":"C1","schedule_segment":[])"), true, 0},
        ListCase{"NullElement", WithSchedule(R"("CIF_train_uid":"C1","schedule_segment":[null])"),
                 true, 1},
        ListCase{"LaterListReplaces",
                 WithSchedule(R"("schedule_segment":[{},{}],"CIF_train_uid":"C1",
                                 "SCHEDULE_SEGMENT":[{}])"),
                 true, 1},
        ListCase{"LaterNullClears", WithSchedule(R"("schedule_segment":[{}],"CIF_train_uid":"C1",
                                 "schedule_segment":null)"),
                 false, 0}),
    [](const testing::TestParamInfo<ListCase>& i) { return std::string(i.param.Name); });

TEST(Reader, NullTextAndNullObjectsLeaveFieldsEmpty) {
  MsgData d;
  ASSERT_EQ(readError(withLocation(R"("public_arrival_time":null,"location":null)"), d), "");
  EXPECT_EQ(d.Data.CIFMsg.ScheduleSegment->front().ScheduleLocation->front(),
            upstreamApi::ScheduleLocation{});
  // d still holds the segment from the read above, so comparing with an empty MsgData also shows
  // that a new read does not keep old fields.
  ASSERT_EQ(readError(R"({"VSTPCIFMsgV1":null})", d), "");
  EXPECT_EQ(d, MsgData{});
  // A bare null counts as a clean read of an empty message, whereas other bodies that are not
  // objects, such as 42 or [1,2], are refused.
  ASSERT_EQ(readError("null", d), "");
  EXPECT_EQ(d, MsgData{});
}

TEST(Reader, RepeatedKeysLaterValueWins) {
  MsgData d;
  // Later text wins in any case; a null or a mismatch later leaves the earlier text.
  ASSERT_NE(readError(WithSchedule(R"("CIF_train_uid":"A","cif_TRAIN_uid":"B",
                                        "transaction_type":"Create","transaction_type":null,
                                        "CIF_stp_indicator":"O","CIF_stp_indicator":5)"),
                      d),
            "");
  // The read reports an error because of the 5, yet the fields are filled: a wrong type, unlike
  // malformed JSON, does not empty the record.
  EXPECT_EQ(d.Data.CIFMsg.CIFTrainUID, "B");
  EXPECT_EQ(d.Data.CIFMsg.TransactionType, "Create");
  EXPECT_EQ(d.Data.CIFMsg.CIFSTPIndicator, "O");

  // A later object is read over the earlier one's fields.
  ASSERT_EQ(readError(R"({"VSTPCIFMsgV1":{"schedule":{"CIF_train_uid":"A",
                                                      "transaction_type":"Create"}},
                            "vstpcifmsgv1":{"schedule":{"CIF_train_uid":"B"}}})",
                      d),
            "");
  // Objects merge where lists replace. The second message object brings only a uid, so "Create"
  // from the first one remains beside "B".
  EXPECT_EQ(d.Data.CIFMsg.CIFTrainUID, "B");
  EXPECT_EQ(d.Data.CIFMsg.TransactionType, "Create");

  // The merge goes down through nested objects as well: the second inner tiploc is empty, so "A"
  // from the first one stays.
  ASSERT_EQ(readError(withLocation(R"("location":{"tiploc":{"tiploc_id":"A"}},
                                        "location":{"tiploc":{}})"),
                      d),
            "");
  EXPECT_EQ(d.Data.CIFMsg.ScheduleSegment->front().ScheduleLocation->front().Tiploc.Tiploc.TiplocId,
            "A");
}

class Malformed : public testing::TestWithParam<std::string> {};

// The record comes back empty even where "C1" was well formed ahead of the error, so a caller
// can't pick up half a message.
TEST_P(Malformed, FillsNothing) {
  MsgData d;
  // Starting with a filled field makes the test fail if a refused body leaves d untouched.
  d.Data.CIFMsg.CIFTrainUID = "left over";
  EXPECT_NE(readError(GetParam(), d), "");
  EXPECT_EQ(d, MsgData{});
}

// The subtraction is unsigned, so the sample must be at least ten bytes long, and the part cut off
// must hold more than trailing white space for the body to be broken.
std::string truncatedSample() {
  std::string s = Fixture("vstp-create-speed.json");
  return s.substr(0, s.size() - 10);
}

// The array, the text and the number are valid JSON but not objects, and are refused like broken
// ones. The bad numbers sit under "n", a key the reader skips, so skipped values have their syntax
// checked too: 01 has a leading zero, "1." lacks digits after the point and "-" has no digits.
// 1e400x fails for its trailing x, while 1e400 on its own is only a type mismatch for a text
// field.
INSTANTIATE_TEST_SUITE_P(Bodies, Malformed,
                         testing::Values("not json", "", "   ", "{", "[1,2]", "\"text\"", "42",
                                         WithSchedule(R"("CIF_train_uid":"C1")") + " x",
                                         WithSchedule(R"("CIF_train_uid":"C1",)"),
                                         WithSchedule(R"("CIF_train_uid":"\xff")"),  // not UTF-8
                                         WithSchedule(R"("CIF_train_uid":"C1","n":01)"),
                                         WithSchedule(R"("CIF_train_uid":"C1","n":1.)"),
                                         WithSchedule(R"("CIF_train_uid":"C1","n":-)"),
                                         WithSchedule(R"("CIF_train_uid":"C1","n":1e400x)"),
                                         WithSchedule(R"("CIF_train_uid":"C1\q")"),
                                         truncatedSample()));

// Nesting deeper than the parser's limit of 1024 levels is refused as a whole.
TEST(Reader, RefusesNestingPastTheDepthLimit) {
  MsgData d;
  // The arrays sit under the unknown key "x", so the limit holds for skipped values as well. The
  // valid uid ahead of them is dropped along with the rest.
  std::string deep = std::string(2000, '[') + std::string(2000, ']');
  EXPECT_NE(readError(WithSchedule(R"("CIF_train_uid":"C1","x":)" + deep), d), "");
  EXPECT_EQ(d, MsgData{});
  // 1000 arrays and the few objects around them stay below 1024, so the same shape is read
  // normally.
  std::string fine = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(readError(WithSchedule(R"("CIF_train_uid":"C1","x":)" + fine), d), "");
  EXPECT_EQ(d.Data.CIFMsg.CIFTrainUID, "C1");
}

TEST(Reader, WellFormedBodiesAfterBadOnesReadCleanly) {
  MsgData d;
  // 6 << 20 is 6,291,456 bytes of padding under a skipped key, which checks that a body of several
  // megabytes is still read.
  std::string big =
      WithSchedule(R"("CIF_train_uid":"C1","pad":")" + std::string(6 << 20, 'x') + "\"");
  ASSERT_EQ(readError(big, d), "");
  EXPECT_EQ(d.Data.CIFMsg.CIFTrainUID, "C1");
  // The same record goes through a large body, a broken one and then a good one; the last read
  // must show neither the error nor the "C1" from before.
  EXPECT_NE(readError("{", d), "");
  ASSERT_EQ(readError(Fixture("vstp-create.json"), d), "");
  EXPECT_EQ(d.Data.CIFMsg.CIFTrainUID, " 43876");
}

}  // namespace
