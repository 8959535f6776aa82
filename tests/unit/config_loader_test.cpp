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

constexpr const char* kRequired[] = {"DYB_NROD_USER", "DYB_NROD_PASS", "DYB_DB_USER",
                                     "DYB_DB_PASS"};

// A configuration directory of its own and the four required settings in the environment, all
// taken away again at the end.
class ConfigLoader : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("config-loader");
    ::setenv("DYB_CONF_DIR", dir_.c_str(), 1);
    for (const char* name : kRequired) ::setenv(name, "x", 1);
    ::unsetenv("DYB_DB_HOST");
  }
  void TearDown() override {
    ::unsetenv("DYB_CONF_DIR");
    for (const char* name : kRequired) ::unsetenv(name);
  }
  void writeFile(const std::string& rel, const std::string& contents) {
    std::filesystem::create_directories(std::filesystem::path(dir_ + rel).parent_path());
    std::ofstream(dir_ + rel, std::ios::binary) << contents;
  }
  std::string dir_;
};

TEST_F(ConfigLoader, AnEmptyFileIsAnEmptyValueNotTheDefault) {
  writeFile("/db/host", "");
  auto loaded = LoadConfig();
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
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
  std::filesystem::create_directories(dir_ + "/db/host");
  ::unsetenv("DYB_DB_USER");
  std::filesystem::create_directories(dir_ + "/db/user");
  auto loaded = LoadConfig();
  ASSERT_FALSE(loaded.Ok());
  EXPECT_EQ(loaded.Error(), "Failed to load configuration: db_user is required but not set");
  ::setenv("DYB_DB_USER", "x", 1);
  loaded = LoadConfig();
  ASSERT_TRUE(loaded.Ok()) << loaded.Error();
  EXPECT_EQ(loaded->DbHost, "localhost");
}

// A number of days: digits alone, from the environment or the file (nothing trimmed there
// either), else the default; anything else fails the load naming the setting.
TEST_F(ConfigLoader, FullEveryDaysIsAWholeNumberOrAFailure) {
  struct Case {
    const char* Name;
    const char* Env;   // nullptr: unset
    const char* File;  // nullptr: none
    int64_t Want;      // -1: the load fails
  } cases[] = {
      {"the default", nullptr, nullptr, 7},
      {"0: never", "0", nullptr, 0},
      {"from the file", nullptr, "14", 14},
      {"the environment first", "30", "14", 30},
      {"the largest", "36500", nullptr, 36500},
      {"too large", "36501", nullptr, -1},
      {"a newline in the file", nullptr, "14\n", -1},
      {"empty", "", nullptr, -1},
      {"a sign", "-1", nullptr, -1},
      {"a unit", "7d", nullptr, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Env) {
      ::setenv("DYB_CIF_FULL_EVERY_DAYS", c.Env, 1);
    } else {
      ::unsetenv("DYB_CIF_FULL_EVERY_DAYS");
    }
    std::filesystem::remove(dir_ + "/cif/full_every_days");
    if (c.File) writeFile("/cif/full_every_days", c.File);
    auto loaded = LoadConfig();
    if (c.Want < 0) {
      ASSERT_FALSE(loaded.Ok());
      EXPECT_EQ(loaded.Error(),
                "Failed to load configuration: cif_full_every_days is not a whole number from 0 "
                "to 36500");
    } else {
      ASSERT_TRUE(loaded.Ok()) << loaded.Error();
      EXPECT_EQ(loaded->CifFullEveryDays, c.Want);
    }
  }
  ::unsetenv("DYB_CIF_FULL_EVERY_DAYS");
}

}  // namespace
