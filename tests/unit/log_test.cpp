// The logger's message element and call stacks, read back from what it writes to standard
// error.
#include "log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/escape.h"
#include "support/log_capture.h"

using namespace std::string_literals;

namespace {

struct EscapeCase {
  const char* Name;
  std::string In;
  std::string Out;
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.Name; }

class LogEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(LogEscape, MessageText) {
  std::string out = "prefix:";
  logdetail::AppendEscaped(out, GetParam().In);
  EXPECT_EQ(out, "prefix:" + GetParam().Out);
  EXPECT_EQ(logdetail::NeedsEscape(GetParam().In), GetParam().In != GetParam().Out);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogEscape,
    testing::Values(
        EscapeCase{"Empty", "", ""},
        EscapeCase{"Plain", "Database entry created", "Database entry created"},
        EscapeCase{"Newline", "a\nb", "a\\nb"}, EscapeCase{"CarriageReturn", "a\rb", "a\\rb"},
        EscapeCase{"Tab", "a\tb", "a\\tb"},
        EscapeCase{"Escape", "\x1b[2J\x1b[31m", "\\x1b[2J\\x1b[31m"},
        EscapeCase{"Nul", "a\0b"s, "a\\x00b"}, EscapeCase{"Bell", "\a", "\\x07"},
        EscapeCase{"UnitSeparator", "\x1f", "\\x1f"}, EscapeCase{"Delete", "x\x7fy", "x\\x7fy"},
        EscapeCase{"OnlyControls", "\n\n", "\\n\\n"},
        EscapeCase{"BackslashKept", "C:\\path\\n", "C:\\path\\n"},
        EscapeCase{"Utf8Kept", "Z\xc3\xbcrich \xe2\x80\x93 \xe6\x9d\xb1\xe4\xba\xac",
                   "Z\xc3\xbcrich \xe2\x80\x93 \xe6\x9d\xb1\xe4\xba\xac"},
        EscapeCase{"C1AndInvalidBytesKept", "\xc2\x9b\x80\xff", "\xc2\x9b\x80\xff"},
        EscapeCase{
            "ForgedEntry",
            "C1\n2024-03-25T12:21:59.123Z\t\x1b[34mINFO\x1b[0m\tvstp/actions.cpp:44\tx",
            "C1\\n2024-03-25T12:21:59.123Z\\t\\x1b[34mINFO\\x1b[0m\\tvstp/actions.cpp:44\\tx"}),
    [](const testing::TestParamInfo<EscapeCase>& caseInfo) {
      return std::string(caseInfo.param.Name);
    });

TEST(LogMessage, ControlCharactersCannotStartAnEntry) {
  LogCapture log;
  Msg.Info(
      "STOMP Message Error: x\n2024-03-25T12:21:59.123Z\t\x1b[34mINFO\x1b[0m\tsrc/main.cpp:1\t"
      "Program ready to exit");
  Msg.Error("Unknown transaction type: ", "\x1b]0;title\a");
  log.Stop();
  std::vector<LogEntry> entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u) << log.Text();
  EXPECT_EQ(entries[0].Message,
            "STOMP Message Error: x\\n2024-03-25T12:21:59.123Z\\t\\x1b[34mINFO\\x1b[0m\\t"
            "src/main.cpp:1\\tProgram ready to exit");
  EXPECT_EQ(entries[1].Message, "Unknown transaction type: \\x1b]0;title\\x07");
  // The stack after it keeps its own newlines and tabs.
  EXPECT_NE(entries[1].Stack.find("\n\t/"), std::string::npos) << entries[1].Stack;
  // The only escape bytes are those of the level colours.
  std::string text = log.Text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\x1b'), 4);
}

// One stack frame: its name line and its source line.
struct StackFrame {
  std::string Name, File;
  int Line = 0;
};

// Frame pairs, "name\n\tfile:line" joined by newlines; stops at the first line that is not one.
std::vector<StackFrame> parseStack(const std::string& stack) {
  std::vector<StackFrame> out;
  size_t at = 0;
  while (at < stack.size()) {
    size_t nameEnd = stack.find("\n\t", at);
    size_t end = std::min(stack.find('\n', nameEnd + 2), stack.size());
    size_t colon = stack.rfind(':', end);
    if (nameEnd == std::string::npos || colon == std::string::npos || colon < nameEnd) break;
    std::string name = stack.substr(at, nameEnd - at);
    if (name.find('\n') != std::string::npos) break;
    out.push_back({name, stack.substr(nameEnd + 2, colon - nameEnd - 2),
                   std::atoi(stack.c_str() + colon + 1)});
    at = end + 1;
  }
  return out;
}

}  // namespace

namespace outer {
namespace {
struct Reporter {
  [[gnu::noinline]] static void warnFromRealFrame() { Msg.Warn("From a real frame"); }
};
[[gnu::always_inline]] inline void warnFromInlinedFrame() { Msg.Warn("From an inlined frame"); }
}  // namespace
}  // namespace outer

// A function of the logger's namespace, though in no file of the logger's: its frame is the
// logger's own.
namespace logdetail {
[[gnu::noinline]] void warnAsTheLogger() { Msg.Warn("From the logger's namespace"); }
}  // namespace logdetail

namespace {

// The logger's frames are those of its namespace and of Logger, wherever they are compiled.
TEST(LogStacks, LoggersOwnFramesByNamespace) {
  LogCapture log;
  logdetail::warnAsTheLogger();
  log.Stop();
  std::vector<LogEntry> entries = log.Entries();
  ASSERT_EQ(entries.size(), 1u) << log.Text();
  std::vector<StackFrame> frames = parseStack(entries[0].Stack);
  ASSERT_FALSE(frames.empty()) << entries[0].Stack;
  EXPECT_EQ(frames[0].Name,
            "(anonymous namespace)::LogStacks_LoggersOwnFramesByNamespace_Test::TestBody")
      << entries[0].Stack;
  for (const StackFrame& f : frames) EXPECT_EQ(f.Name.find("logdetail"), std::string::npos);
}

// Real and inlined frames alike carry their namespaces and classes, the anonymous namespace
// written as the demangler writes it, and an absolute path; the stack of a thread ends at the
// function the thread was started with.
TEST(LogStacks, QualifiedNamesAbsolutePathsAndNoThreadStart) {
  LogCapture log;
  std::thread([] {
    outer::Reporter::warnFromRealFrame();
    outer::warnFromInlinedFrame();
  }).join();
  log.Stop();
  std::vector<LogEntry> entries = log.Entries();
  ASSERT_EQ(entries.size(), 2u) << log.Text();
  const char* innermost[] = {"outer::(anonymous namespace)::Reporter::warnFromRealFrame",
                             "outer::(anonymous namespace)::warnFromInlinedFrame"};
  for (size_t i = 0; i < 2; ++i) {
    const std::string& stack = entries[i].Stack;
    std::vector<StackFrame> frames = parseStack(stack);
    ASSERT_EQ(frames.size(), 2u) << stack;
    EXPECT_EQ(frames[0].Name, innermost[i]) << stack;
    EXPECT_EQ("unit/log_test.cpp:" + std::to_string(frames[0].Line), entries[i].Caller);
    EXPECT_EQ(frames[1].Name,
              "(anonymous namespace)::LogStacks_QualifiedNamesAbsolutePathsAndNoThreadStart_Test::"
              "TestBody::<lambda>::operator()")
        << stack;
    for (const StackFrame& f : frames) {
      EXPECT_EQ(f.File, SOURCE_DIR "/tests/unit/log_test.cpp") << stack;
      EXPECT_GT(f.Line, 0);
    }
    // Nothing but the frame pairs.
    size_t pairBytes = 0;
    for (const StackFrame& f : frames) {
      pairBytes += f.Name.size() + f.File.size() + std::to_string(f.Line).size() + 4;
    }
    EXPECT_EQ(stack.size() + 1, pairBytes) << stack;
  }
}

}  // namespace
