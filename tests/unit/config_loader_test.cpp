// LoadConfig's reading of the settings' files: what counts as a missing file, an empty one, and
// a value longer than one read.
#include "helpers/config_loader.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/process.h"

namespace {

// Each test needs these set, because LoadConfig fails when a required one is missing and would
// then never reach the setting under test.
constexpr const char* kRequired[] = {"DYB_NROD_USER", "DYB_NROD_PASS", "DYB_DB_USER",
                                     "DYB_DB_PASS"};

// A configuration directory of its own and the four required settings in the environment, all
// taken away again at the end.
class ConfigLoader : public ::testing::Test {
 protected:
  // Points the loader at an empty directory, so that a configuration on the machine cannot change
  // the results. The host is unset because the tests read it from a file or expect its default.
  void SetUp() override {
    dir_ = MakeTempDir("config-loader");
    ::setenv("DYB_CONF_DIR", dir_.c_str(), 1);
    for (const char* name : kRequired) ::setenv(name, "x", 1);
    ::unsetenv("DYB_DB_HOST");
  }
  // The environment belongs to the whole process, so what stays set here would leak into later
  // tests. This runs even when an ASSERT has ended the test early.
  void TearDown() override {
    ::unsetenv("DYB_CONF_DIR");
    for (const char* name : kRequired) ::unsetenv(name);
  }
  // The path is joined to dir_ as plain text, so rel has to begin with a slash. Missing parent
  // directories are created first, since opening a file does not create them.
  void writeFile(const std::string& rel, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + rel).parent_path());
    // Binary mode keeps the contents byte for byte. The stream is a temporary, closed at the end
    // of this statement, so a LoadConfig that follows sees the whole file.
    std::ofstream(dir_ + rel, std::ios::binary) << contents;
  }
  std::string dir_;
};

TEST_F(ConfigLoader, AnEmptyFileIsAnEmptyValueNotTheDefault) {
  writeFile("/db/host", "");
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  // A host that is not set at all comes out as "localhost", so the empty text proves that the file
  // was found and used.
  EXPECT_EQ(loaded->DbHost, "");
}

TEST_F(ConfigLoader, AFileLongerThanOneReadIsReadWhole) {
  const std::string value(10000, 'h');
  writeFile("/db/host", value);
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  EXPECT_EQ(loaded->DbHost, value);
}

TEST_F(ConfigLoader, ADirectoryInPlaceOfTheFileCountsAsMissing) {
  // Two settings of different kinds are tried: the host has a default to fall back on, while the
  // user is required and has none.
  std::filesystem::create_directories(dir_ + "/db/host");
  ::unsetenv("DYB_DB_USER");
  // With the variable unset, this directory is the one thing in the user's place. The load has to
  // report the setting as missing, not fail on reading a directory.
  std::filesystem::create_directories(dir_ + "/db/user");
  auto loaded = LoadConfig();
  ASSERT_FALSE(loaded.Ok());
  EXPECT_EQ(loaded.Error(), "Failed to load configuration: db_user is required but not set");
  ::setenv("DYB_DB_USER", "x", 1);
  loaded = LoadConfig();
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  // The user is back in the environment, so the load succeeds, and the host's directory has led to
  // the default value.
  EXPECT_EQ(loaded->DbHost, "localhost");
}

// The days and the percentage: read where they are used, like the run limit, so that the
// service never stops over them.
TEST(CifNumbers, FullEveryDaysAndSkippedPercent) {
  // The edges are 0 and 36500, both taken, with 36501 the first refused. "14\n" is refused as
  // well: the parser does not trim a line end left in a file.
  struct Days {
    const char* Text;
    int64_t Want;  // -1: refused
  } days[] = {{"7", 7},     {"0", 0}, {"36500", 36500}, {"36501", -1},
              {"14\n", -1}, {"", -1}, {"-1", -1},       {"7d", -1}};
  for (const Days& c : days) {
    SCOPED_TRACE(c.Text);
    dyb::Result<int64_t> got = ParseCifFullEveryDays(c.Text);
    if (c.Want < 0) {
      ASSERT_FALSE(got.Ok());
      // Finding the prefix at position 0 tests that the message starts with it. The rest, which
      // varies with the text, is left open.
      EXPECT_EQ(got.Error().rfind("Failed to load configuration: cif_full_every_days is not a "
                                  "whole number of days (0 to 36500): ",
                                  0),
                0u)
          << got.Error();
    } else {
      ASSERT_TRUE(got.Ok()) << got.Error();
      EXPECT_EQ(*got, c.Want);
    }
  }
  struct Percent {
    const char* Text;
    // The result is a fraction, not a percentage: "2.25" becomes 0.0225. Up to two decimals are
    // taken, with digits needed on both sides of the point, so "1.", ".5" and "0.125" are refused.
    double Want;  // -1: refused
  } percents[] = {{"1", 0.01}, {"0", 0},      {"100", 1}, {"0.5", 0.005}, {"2.25", 0.0225},
                  {"101", -1}, {"100.5", -1}, {"1.", -1}, {".5", -1},     {"0.125", -1},
                  {"1%", -1},  {"", -1},      {"-1", -1}};
  for (const Percent& c : percents) {
    SCOPED_TRACE(c.Text);
    dyb::Result<double> got = ParseCifMaxSkippedPercent(c.Text);
    if (c.Want < 0) {
      EXPECT_FALSE(got.Ok());
    } else {
      ASSERT_TRUE(got.Ok()) << got.Error();
      // Allows for the last bits of rounding, since fractions such as 0.0225 have no exact binary
      // form.
      EXPECT_DOUBLE_EQ(*got, c.Want);
    }
  }
}

TEST_F(ConfigLoader, TheCifRunLimitIsWholeSecondsReadWhereItIsUsed) {
  ::unsetenv("DYB_CIF_RUN_LIMIT");
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  // The default, 19800 seconds, is five and a half hours. It is kept as text, because LoadConfig
  // does not parse this setting.
  EXPECT_EQ(loaded->CifRunLimitSeconds, "19800");
  writeFile("/cif/run_limit", "600");
  loaded = LoadConfig();
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  EXPECT_EQ(loaded->CifRunLimitSeconds, "600");
  // Kept as given: a bad value stops planwright-cif where it reads it, never the service.
  ::setenv("DYB_CIF_RUN_LIMIT", "5h", 1);
  // The file still says "600" at this point, so getting "5h" also shows that the environment goes
  // before the file.
  loaded = LoadConfig();
  ::unsetenv("DYB_CIF_RUN_LIMIT");
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  EXPECT_EQ(loaded->CifRunLimitSeconds, "5h");

  // The upper limit 31536000 is 365 days of 86400 seconds. The long row of nines does not fit in
  // 64 bits and has to be refused, not wrapped to some smaller number. "007" is decimal 7.
  struct Case {
    const char* Text;
    long long Want;  // -1: refused
  } cases[] = {{"19800", 19800}, {"0", 0},
               {"007", 7},       {"31536000", 31536000},
               {"31536001", -1}, {"99999999999999999999999", -1},
               {"", -1},         {"5h", -1},
               {"-60", -1},      {" 60", -1},
               {"60\n", -1},     {"1e3", -1},
               {"+60", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    dyb::Result<std::chrono::seconds> got = ParseCifRunLimit(c.Text);
    if (c.Want < 0) {
      ASSERT_FALSE(got.Ok());
      std::string shown = c.Text;
      // The one case with a line end. The message must hold a backslash and an n, two ordinary
      // characters, so that a log entry is not broken in two.
      if (shown == "60\n") shown = "60\\n";  // escaped, on one line
      EXPECT_EQ(got.Error(),
                "Failed to load configuration: cif_run_limit is not a whole number of seconds "
                "(0 to 31536000): " +
                    shown);
    } else {
      ASSERT_TRUE(got.Ok()) << got.Error();
      EXPECT_EQ(got->count(), c.Want);
    }
  }
}

}  // namespace

namespace {

TEST_F(ConfigLoader, TheTimetableAddressIsReadWhereItIsUsed) {
  ::unsetenv("DYB_TIMETABLE_ADDRESS");
  // Even the narrower load, for the database alone, fills in this address, with its default when
  // neither file nor variable gives one.
  auto loaded = LoadConfig(ConfigFor::DatabaseOnly);
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  EXPECT_EQ(loaded->TimetableAddress, "127.0.0.1:8380");
  writeFile("/timetable/address", "[::1]:8081");
  loaded = LoadConfig(ConfigFor::DatabaseOnly);
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  EXPECT_EQ(loaded->TimetableAddress, "[::1]:8081");
  // Kept as given: a bad value stops the server where it reads it, never the service.
  ::setenv("DYB_TIMETABLE_ADDRESS", "localhost:80", 1);
  // The file still holds "[::1]:8081", so the variable wins again. This is the full load, and it
  // too accepts a value that the parser below refuses.
  loaded = LoadConfig();
  ::unsetenv("DYB_TIMETABLE_ADDRESS");
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  EXPECT_EQ(loaded->TimetableAddress, "localhost:80");

  struct Case {
    const char* Text;
    // An accepted address has to print back exactly as given, brackets of an IPv6 host included.
    const char* Want;  // as the log shows it; nullptr: refused
  } cases[] = {{"127.0.0.1:8380", "127.0.0.1:8380"},
               {"0.0.0.0:80", "0.0.0.0:80"},
               {"[::1]:8380", "[::1]:8380"},
               {"127.0.0.1:0", "127.0.0.1:0"},
               {"localhost:8380", nullptr},
               {"127.0.0.1", nullptr},
               {"127.0.0.1:65536", nullptr},
               {"127.0.0.1:80\n", nullptr},
               {"::1:8380", nullptr},
               {"", nullptr}};
  // The refusals cover a host name, a missing port, 65536 as the first number past the port range,
  // and an IPv6 host without brackets, whose last colon could belong to either part.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Text);
    dyb::Result<ListenAddress> got = ParseTimetableAddress(c.Text);
    if (!c.Want) {
      ASSERT_FALSE(got.Ok());
      EXPECT_TRUE(got.Error().starts_with(
          "Failed to load configuration: timetable_address is not an address HOST:PORT ("))
          << got.Error();
      // Matters for the case ending in a line end: whatever part of the text the message repeats,
      // it has to stay on one line.
      EXPECT_EQ(got.Error().find('\n'), std::string::npos) << got.Error();
    } else {
      ASSERT_TRUE(got.Ok()) << got.Error();
      EXPECT_EQ(ListeningPort(*got), c.Want);
    }
  }
  // The metrics listener has no use for a port of the system's choosing.
  EXPECT_FALSE(ParseListenAddress("127.0.0.1:0").Ok());
}

}  // namespace
