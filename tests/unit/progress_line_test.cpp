// planwright-cif's progress line: the text made from the figures, for any width; and, in a
// child process whose standard error is a pseudo-terminal (or a file), what reaches it when
// log entries come while the line is shown. A child decides afresh whether standard error is a
// terminal, which the process does once.
#include "cif/progress_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "log/log.h"
#include "support/log_capture.h"

namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMiB = uint64_t{1} << 20;

struct LineCase {
  const char* Name;
  CifProgressFigures Figures;
  size_t Width;
  std::string Want;
};

TEST(CifProgressLine, FormatsTheFiguresToFitTheWidth) {
  using enum CifProgressWork;
  const uint64_t huge = std::numeric_limits<uint64_t>::max();
  const LineCase cases[] = {
      {"0%, before any time has passed: no rate, no time left",
       {.Work = Import, .Bytes = 0, .Size = 100 * kMiB},
       79,
       "importing [------------------------------------]   0% 0.0/100.0 MiB 0 schedules"},
      {"a quarter: the time left from the bytes rate",
       {.Work = Import, .Bytes = 50 * kMiB, .Size = 200 * kMiB, .Schedules = 25000, .Elapsed = 10s},
       79,
       "importing [###-----------]  25% 50.0/200.0 MiB 25000 schedules 2500/s 0:30 left"},
      {"every byte read: 100% and a full bar",
       {.Work = Import,
        .Bytes = 200 * kMiB,
        .Size = 200 * kMiB,
        .Schedules = 100000,
        .Elapsed = 40s},
       79,
       "importing [############] 100% 200.0/200.0 MiB 100000 schedules 2500/s 0:00 left"},
      {"a byte short of the end: 99%, and the bar not full",
       {.Work = Import, .Bytes = 10 * kMiB - 1, .Size = 10 * kMiB, .Elapsed = 10s},
       60,
       "[############-]  99% 10.0/10.0 MiB 0 schedules 0/s 0:01 left"},
      {"rate 0: no time left",
       {.Work = Import, .Bytes = 0, .Size = 100 * kMiB, .Elapsed = 5s},
       79,
       "importing [--------------------------------]   0% 0.0/100.0 MiB 0 schedules 0/s"},
      {"zero size: no bar, no percentage, no time left",
       {.Work = Import, .Bytes = 0, .Size = 0, .Elapsed = 1s},
       79,
       "importing 0.0 MiB 0 schedules 0/s"},
      {"a download of known size",
       {.Work = Download, .Name = "toc-full", .Bytes = 10 * kMiB, .Size = 40 * kMiB, .Elapsed = 2s},
       79,
       "downloading toc-full [####-------------]  25% 10.0/40.0 MiB 5.0 MiB/s 0:06 left"},
      {"a download of unknown size: bytes and rate",
       {.Work = Download, .Name = "toc-full", .Bytes = 3 * kMiB, .Elapsed = 2s},
       79,
       "downloading toc-full 3.0 MiB 1.5 MiB/s"},
      {"hours left",
       {.Work = Import, .Bytes = kMiB, .Size = 1000 * kMiB, .Elapsed = 10s},
       79,
       "importing [------------------]   0% 1.0/1000.0 MiB 0 schedules 0/s 2:46:30 left"},
      {"over 100 hours left is no estimate",
       {.Work = Import, .Bytes = kMiB, .Size = 100000 * kMiB, .Elapsed = 1000s},
       79,
       "importing [-----------------------------]   0% 1.0/100000.0 MiB 0 schedules 0/s"},
      {"a narrow line leaves out the least useful first",
       {.Work = Import, .Bytes = 50 * kMiB, .Size = 200 * kMiB, .Schedules = 25000, .Elapsed = 10s},
       40,
       " 25% 25000 schedules 0:30 left"},
      {"the bar needs its least width",
       {.Work = Import, .Bytes = 50 * kMiB, .Size = 200 * kMiB, .Schedules = 25000, .Elapsed = 10s},
       43,
       "[##--------]  25% 25000 schedules 0:30 left"},
      {"the percentage alone",
       {.Work = Import, .Bytes = 50 * kMiB, .Size = 200 * kMiB, .Schedules = 25000, .Elapsed = 10s},
       4,
       " 25%"},
      {"too narrow for anything: nothing, never a piece cut short",
       {.Work = Import, .Bytes = 50 * kMiB, .Size = 200 * kMiB, .Schedules = 25000, .Elapsed = 10s},
       3,
       ""},
      {"width 0", {.Work = Download, .Name = "toc-full", .Bytes = 3 * kMiB}, 0, ""},
      {"huge numbers",
       {.Work = Import,
        .Bytes = huge - 1,
        .Size = huge,
        .Schedules = std::numeric_limits<int64_t>::max(),
        .Elapsed = 1ns},
       79,
       "[###############################-]  99% 9223372036854775807 schedules 0:01 left"},
      {"a name's control characters are not sent to the terminal",
       {.Work = Download, .Name = "toc\x1b[2J\n\xc3\xa9", .Bytes = 0},
       79,
       "downloading toc?[2J??? 0.0 MiB"},
  };
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string line = FormatCifProgressLine(c.Figures, c.Width);
    EXPECT_EQ(line, c.Want);
    EXPECT_LE(line.size(), c.Width);
    for (char ch : line) EXPECT_TRUE(ch >= 0x20 && ch <= 0x7e) << static_cast<int>(ch);
  }
}

// Runs work in a child whose standard error is fd, and returns the child's exit status.
// drain, when given, reads while the child runs (a pseudo-terminal's buffer is bounded).
int progressLineChild(int fd, const std::function<void()>& work,
                      const std::function<void()>& drain = {}) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(fd, STDERR_FILENO) < 0) ::_exit(3);
    work();
    ::_exit(0);
  }
  if (drain) drain();
  int status = -1;
  ::waitpid(pid, &status, 0);
  return status;
}

// A pseudo-terminal of the given width that passes bytes unchanged (no CR before each LF).
struct ProgressPty {
  int Master = -1;
  int Slave = -1;
  explicit ProgressPty(unsigned short columns) {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = columns;
    if (::openpty(&Master, &Slave, nullptr, nullptr, &ws) != 0) return;
    termios raw{};
    ::tcgetattr(Slave, &raw);
    ::cfmakeraw(&raw);
    ::tcsetattr(Slave, TCSANOW, &raw);
  }
  ~ProgressPty() {
    if (Master >= 0) ::close(Master);
    if (Slave >= 0) ::close(Slave);
  }
  ProgressPty(const ProgressPty&) = delete;
  ProgressPty& operator=(const ProgressPty&) = delete;

  // Everything the child writes, once the last slave descriptor has gone (EIO).
  std::string readAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(Master, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Runs work with this terminal as the child's standard error; returns what reached it.
  std::string run(const std::function<void()>& work, int* status) {
    std::string out;
    *status = progressLineChild(Slave, work, [&] {
      ::close(Slave);
      Slave = -1;
      out = readAll();
    });
    return out;
  }
};

const CifProgressFigures kHalfImported{.Work = CifProgressWork::Import,
                                       .Bytes = 5 * kMiB,
                                       .Size = 10 * kMiB,
                                       .Schedules = 1200,
                                       .Elapsed = 3s};

const std::string kErase = "\r\x1b[K";

// The entries here are logged in two pieces on purpose: a one-piece call in this program, built
// with line tables only, makes the stack test of the file compiled by a relative path read a
// logger frame without its scopes (LogStacks.FileCompiledByARelativePath fails).

struct WidthCase {
  unsigned short Columns;
  size_t LineWidth;  // one less than the terminal's: its last column stays free
};

void PrintTo(const WidthCase& c, std::ostream* os) { *os << c.Columns << " columns"; }

class CifProgressTerminal : public testing::TestWithParam<WidthCase> {};

TEST_P(CifProgressTerminal, AnEntryComesWholeAboveTheLineAndTheLineIsRedrawn) {
  ProgressPty pty(GetParam().Columns);
  ASSERT_GE(pty.Master, 0) << "openpty failed";
  int status = -1;
  const std::string out = pty.run(
      [] {
        ShowCifProgress(kHalfImported);
        Msg.Info("CIF import: ", "an entry while the line is shown");
        EndCifProgress();
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  const std::string line = FormatCifProgressLine(kHalfImported, GetParam().LineWidth);
  ASSERT_FALSE(line.empty());
  // Drawn; erased and the entry written whole from the line's start; drawn again below it;
  // erased at the end.
  const std::string drawn = "\r" + line + "\x1b[K";
  ASSERT_EQ(out.substr(0, drawn.size() + kErase.size()), drawn + kErase) << out;
  const size_t entryStart = drawn.size() + kErase.size();
  const size_t entryEnd = out.find('\n', entryStart);
  ASSERT_NE(entryEnd, std::string::npos) << out;
  const std::string entry = out.substr(entryStart, entryEnd + 1 - entryStart);
  const std::vector<LogEntry> parsed = ParseLogEntries(entry);
  ASSERT_EQ(parsed.size(), 1U) << entry;
  EXPECT_EQ(parsed[0].Level, "INFO");
  EXPECT_EQ(parsed[0].Message, "CIF import: an entry while the line is shown");
  EXPECT_EQ(entry.find('\r'), std::string::npos) << entry;
  EXPECT_EQ(out.substr(entryEnd + 1), line + "\x1b[K" + kErase) << out;
}

INSTANTIATE_TEST_SUITE_P(Widths, CifProgressTerminal,
                         testing::Values(WidthCase{60, 59},
                                         // No size known: 80 columns.
                                         WidthCase{0, 79}));

TEST(CifProgressFatal, LeavesNoLineBehind) {
  ProgressPty pty(80);
  ASSERT_GE(pty.Master, 0) << "openpty failed";
  int status = -1;
  const std::string out = pty.run(
      [] {
        ShowCifProgress(kHalfImported);
        Msg.Fatal("CIF import: the last entry");
      },
      &status);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string drawn = "\r" + FormatCifProgressLine(kHalfImported, 79) + "\x1b[K";
  ASSERT_EQ(out.substr(0, drawn.size() + kErase.size()), drawn + kErase) << out;
  const std::string entry = out.substr(drawn.size() + kErase.size());
  const std::vector<LogEntry> parsed = ParseLogEntries(entry);
  ASSERT_EQ(parsed.size(), 1U) << entry;
  EXPECT_EQ(parsed[0].Message, "CIF import: the last entry");
  // The entry's end is the end of what was written: the process ends on a fresh line.
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ(entry.back(), '\n');
  EXPECT_EQ(entry.find('\r'), std::string::npos) << entry;
}

TEST(CifProgressRedraw, AFewTimesASecondAndNewWorkAtOnce) {
  ProgressPty pty(100);
  ASSERT_GE(pty.Master, 0) << "openpty failed";
  const CifProgressFigures download{.Work = CifProgressWork::Download, .Name = "toc-full"};
  int status = -1;
  const auto started = std::chrono::steady_clock::now();
  const std::string out = pty.run(
      [&] {
        CifProgressFigures f = kHalfImported;
        for (int i = 0; i < 2000; ++i) {
          f.Bytes = static_cast<uint64_t>(i) * 4096;
          ShowCifProgress(f);
        }
        ShowCifProgress(download);
      },
      &status);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  size_t draws = 0;
  for (size_t at = out.find('\r'); at != std::string::npos; at = out.find('\r', at + 1)) ++draws;
  // The first import figures, then at most one each 250 ms, then the download.
  EXPECT_GE(draws, 2U);
  EXPECT_LE(static_cast<double>(draws), 2 + seconds / 0.25 + 1) << seconds << " s";
  const std::string last = "\r" + FormatCifProgressLine(download, 99) + "\x1b[K";
  ASSERT_GE(out.size(), last.size());
  EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

TEST(CifProgressNotTerminal, EntriesAreWrittenExactlyAsTheyAre) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const int status = progressLineChild(::fileno(file), [] {
    ShowCifProgress(kHalfImported);
    Msg.Info("CIF import: ", "an entry with no terminal");
    ShowCifProgress(kHalfImported);
    EndCifProgress();
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::string out(4096, '\0');
  const ssize_t n = ::pread(::fileno(file), out.data(), out.size(), 0);
  std::fclose(file);
  ASSERT_GT(n, 0);
  out.resize(static_cast<size_t>(n));

  const std::vector<LogEntry> parsed = ParseLogEntries(out);
  ASSERT_EQ(parsed.size(), 1U) << out;
  const size_t tab = out.find('\t');
  ASSERT_NE(tab, std::string::npos);
  EXPECT_EQ(out.substr(tab), "\t\x1b[34mINFO\x1b[0m\t" + parsed[0].Caller +
                                 "\tCIF import: an entry with no terminal\n");
  EXPECT_EQ(out.find('\r'), std::string::npos);
}

}  // namespace
