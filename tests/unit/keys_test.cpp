// Looking message keys up among a record's names: case folding, lengths, and keys that must
// match nothing.
#include "pkg/upstreamApi/keys.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace std::string_literals;

// Names of 4 to 24 bytes (one to three words), two names of one length, digits, a name
// with a "k" for the Kelvin sign, and two with the ends of the alphabet and the bytes just
// past them ("@" and "[" lie next to "A" and "Z"; "`" and "{" next to "a" and "z").
constexpr std::array<std::string_view, 8> kNames{
    "kind",    "tiploc", "CIF_line", "location", "VSTPCIFMsgV1", "scheduled_departure_time",
    "Zone_az", "at`{"};
constexpr auto kTable = upstreamApi::MakeKeyTable<kNames>();

// Lengths past the ones above: the longest key the feed documents (29 bytes, four words), two
// of 25, names of one to five bytes, and three names of one length.
constexpr std::array<std::string_view, 10> kWideNames{"CIF_operating_characteristics",
                                                      "CIF_performance_allowance",
                                                      "CIF_engineering_allowance",
                                                      "owner",
                                                      "id",
                                                      "x",
                                                      "uic",
                                                      "CIF_line",
                                                      "CIF_path",
                                                      "location"};
constexpr auto kWide = upstreamApi::MakeKeyTable<kWideNames>();
static_assert(kTable.kWords == 3 && kWide.kWords == 4);

const std::string kKelvin = "\xE2\x84\xAA";  // U+212A, folds to "k"
const std::string kLongS = "\xC5\xBF";       // U+017F, folds to "s"

TEST(KeyTable, FindsTheNameAKeyFoldsTo) {
  struct Case {
    const char* Name;
    std::string Key;
    int Want;  // index in kTable, or -1
  };
  const std::vector<Case> cases = {
      {"exact", "tiploc", 1},
      {"upper case", "TIPLOC", 1},
      {"mixed case", "tIpLoC", 1},
      {"shortest name", "KIND", 0},
      {"longest name", "Scheduled_Departure_TIME", 5},
      {"first of two names of one length", "cif_LINE", 2},
      {"second of two names of one length", "LOCATION", 3},
      {"digits stay as they are", "vstpcifmsgv1", 4},
      {"A and Z lower like every letter", "ZONE_AZ", 6},
      {"backquote and brace as they are", "AT`{", 7},
      {"at sign is not a letter", "AT@{", -1},
      {"bracket is not a letter", "AT`[", -1},
      {"Kelvin sign folds to k", kKelvin + "ind", 0},
      {"Kelvin sign in an upper-case key", kKelvin + "IND", 0},
      {"long s folds to s", kLongS + "cheduled_departure_time", 5},
      {"long s in an upper-case key", "VSTPCIFM" + kLongS + "GV1", 4},
      {"empty", "", -1},
      {"shorter than any name", "kin", -1},
      {"prefix of a name", "tiplo", -1},
      {"name with more after it", "tiploc_", -1},
      {"same length, other letters", "tiplox", -1},
      {"one letter off in the middle word", "scheduled_dXparture_time", -1},
      {"DEL is not an underscore", "CIF\x7Fline", -1},
      {"hyphen is not an underscore", "CIF-line", -1},
      {"NUL bytes of a name's length", std::string(6, '\0'), -1},
      {"NUL inside a name", "tip\0oc"s, -1},
      {"accented letter does not fold to ASCII",
       "tipl\xC3\xB3"
       "c",
       -1},
      {"byte past ASCII in an ASCII-length key", "tiplo\x80", -1},
      {"Kelvin sign cut short",
       "\xE2\x84"
       "ind",
       -1},
      {"Kelvin sign where no k is", "tip" + kKelvin + "oc", -1},
      {"folds to more than the longest name", kLongS + "cheduled_departure_times", -1},
      {"too long for folding to reach a name", std::string(80, 'a') + kLongS, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kTable.lookup(c.Key), c.Want) << c.Name;
  }
}

TEST(KeyTable, TakesNamesOfAnyLengthAndManyOfOneLength) {
  struct Case {
    const char* Name;
    std::string Key;
    int Want;  // index in kWide, or -1
  };
  const std::vector<Case> cases = {
      {"longest documented key", "CIF_operating_characteristics", 0},
      {"longest, upper case", "CIF_OPERATING_CHARACTERISTICS", 0},
      {"longest, one letter off in the third word", "CIF_operating_charXcteristics", -1},
      {"longest, last letter off", "CIF_operating_characteristicz", -1},
      {"longest, long s folds to s", "CIF_operating_characteri" + kLongS + "tics", 0},
      {"first of two of 25 bytes", "cif_PERFORMANCE_allowance", 1},
      {"second of two of 25 bytes", "CIF_Engineering_Allowance", 2},
      {"five bytes", "OWNER", 3},
      {"two bytes", "Id", 4},
      {"one byte", "X", 5},
      {"three bytes", "UIC", 6},
      {"first of three of one length", "cif_LINE", 7},
      {"second of three of one length", "CIF_PATH", 8},
      {"third of three of one length", "LOCATION", 9},
      {"another of that length", "CIF_lino", -1},
      {"one byte, other letter", "y", -1},
      {"two bytes, other letters", "ix", -1},
      {"three bytes, other letters", "uid", -1},
      {"Kelvin sign folds to one byte", kKelvin, -1},
      {"empty", "", -1},
      {"longer than the longest", "CIF_operating_characteristics_", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kWide.lookup(c.Key), c.Want) << c.Name;
  }
}

TEST(KeyTable, FoldKeyLowersAndFoldsOrRefuses) {
  constexpr size_t kRoom = 24;
  struct Case {
    const char* Name;
    std::string Key;
    std::string Want;  // empty when refused
  };
  const std::vector<Case> cases = {
      {"ASCII letters to lower case", "CIF_Speed1", "cif_speed1"},
      {"Kelvin sign and long s", kKelvin + "ey" + kLongS, "keys"},
      {"other bytes past ASCII", "caf\xC3\xA9", ""},
      {"longer than the room", std::string(kRoom + 1, 'a'), ""},
      {"as long as the room", std::string(kRoom, 'A'), std::string(kRoom, 'a')},
  };
  for (const Case& c : cases) {
    char out[kRoom];
    const size_t n = upstreamApi::foldKey(c.Key, out, kRoom);
    EXPECT_EQ(std::string(out, n), c.Want) << c.Name;
  }
}

}  // namespace
