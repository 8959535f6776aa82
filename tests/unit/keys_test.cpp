// Looking message keys up among a record's names: case folding, lengths, and keys that must
// match nothing.
#include "pkg/upstreamApi/keys.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The shortest and longest lengths the layout takes, two names of one length, digits, a name
// with a "k" for the Kelvin sign, and two with the ends of the alphabet and the bytes just
// past them ("@" and "[" lie next to "A" and "Z"; "`" and "{" next to "a" and "z").
constexpr upstreamApi::KeyTable<8> kTable{{"kind", "tiploc", "CIF_line", "location", "VSTPCIFMsgV1",
                                           "scheduled_departure_time", "Zone_az", "at`{"}};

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

TEST(KeyTable, FoldKeyLowersAndFoldsOrRefuses) {
  struct Case {
    const char* Name;
    std::string Key;
    std::string Want;  // empty when refused
  };
  const std::vector<Case> cases = {
      {"ASCII letters to lower case", "CIF_Speed1", "cif_speed1"},
      {"Kelvin sign and long s", kKelvin + "ey" + kLongS, "keys"},
      {"other bytes past ASCII", "caf\xC3\xA9", ""},
      {"longer than any name", std::string(upstreamApi::kMaxKey + 1, 'a'), ""},
      {"as long as the longest name", std::string(upstreamApi::kMaxKey, 'A'),
       std::string(upstreamApi::kMaxKey, 'a')},
  };
  for (const Case& c : cases) {
    char out[upstreamApi::kMaxKey];
    const size_t n = upstreamApi::foldKey(c.Key, out);
    EXPECT_EQ(std::string(out, n), c.Want) << c.Name;
  }
}

}  // namespace
