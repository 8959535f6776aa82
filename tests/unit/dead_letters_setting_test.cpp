// The dead_letters setting: on only for exactly "on", from the environment or its file, and
// off when neither gives it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "helpers/config_loader.h"
#include "support/process.h"

namespace {

TEST(DeadLettersSetting, OnOnlyForExactlyOn) {
  struct Case {
    const char* Name;
    std::optional<std::string> Env;   // DYB_DEAD_LETTERS, unset when empty
    std::optional<std::string> File;  // db/dead_letters, absent when empty
    bool Want;
  };
  // An empty value and an unset one differ here: DYB_DEAD_LETTERS set to "" still hides a file
  // that says "on", and since "" is not "on" the setting is off. File text is compared untrimmed,
  // so "on\n" is off too.
  const std::vector<Case> cases = {
      {"neither: off", {}, {}, false}, {"env on", "on", {}, true},
      {"env On", "On", {}, false},     {"env empty wins over the file", "", "on", false},
      {"file on", {}, "on", true},     {"file on and a newline", {}, "on\n", false},
  };
  const std::string dir = MakeTempDir("dead-letters-setting");
  ASSERT_EQ(::setenv("DYB_CONF_DIR", dir.c_str(), 1), 0);
  // LoadConfig must succeed in each case, and it fails when a required setting is missing.
  for (const char* required : {"DYB_NROD_USER", "DYB_NROD_PASS", "DYB_DB_USER", "DYB_DB_PASS"}) {
    ::setenv(required, "x", 1);
  }
  std::filesystem::create_directories(dir + "/db");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    if (c.Env) {
      ::setenv("DYB_DEAD_LETTERS", c.Env->c_str(), 1);
    } else {
      ::unsetenv("DYB_DEAD_LETTERS");
    }
    // Both sources are reset for each case, or the file of "env empty wins over the file" would
    // still be there for the next one. Removing a file that is not there is no error.
    std::filesystem::remove(dir + "/db/dead_letters");
    // The stream is a temporary, closed at the end of this statement, so the contents are on disk
    // before LoadConfig reads them.
    if (c.File) std::ofstream(dir + "/db/dead_letters", std::ios::binary) << *c.File;
    auto loaded = LoadConfig();
    ASSERT_TRUE(loaded.Ok()) << loaded.Error();
    EXPECT_EQ(loaded->DeadLetters, c.Want);
  }
  for (const char* name : {"DYB_DEAD_LETTERS", "DYB_CONF_DIR", "DYB_NROD_USER", "DYB_NROD_PASS",
                           "DYB_DB_USER", "DYB_DB_PASS"}) {
    ::unsetenv(name);
  }
}

}  // namespace
