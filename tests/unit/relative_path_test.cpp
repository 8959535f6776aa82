// A stack frame of a file compiled by a relative path: the logger prints it as the absolute
// path, made from the folder the compiler ran in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "support/log_capture.h"

namespace relativePath {
int LogError();  // tests/unit/relative/relative_frame.cpp
}  // namespace relativePath

namespace {

TEST(LogStacks, FileCompiledByARelativePath) {
  LogCapture log;
  const int line = relativePath::LogError();
  log.Stop();
  std::vector<LogEntry> entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u) << log.Text();
  EXPECT_EQ(entries[0].Caller, "./relative_frame.cpp:" + std::to_string(line));
  const std::string first = "relativePath::LogError\n\t" SOURCE_DIR
                            "/tests/unit/relative/relative_frame.cpp:" +
                            std::to_string(line) + "\n";
  EXPECT_EQ(entries[0].Stack.rfind(first, 0), 0u) << entries[0].Stack;
}

}  // namespace
