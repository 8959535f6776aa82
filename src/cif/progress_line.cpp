#include "cif/progress_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "log/log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kMinBar = 10;  // the bar's inside, between its brackets
constexpr size_t kMaxBar = 40;
// An estimate past this is no estimate (a transfer that has barely started, or stalls).
constexpr double kMaxSecondsLeft = 100.0 * 3600;
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);

// In the order shown; the lower the drop rank, the sooner a narrow line leaves it out.
enum class Part { Work, Name, Bar, Percent, Bytes, Schedules, Rate, Left };

int dropRank(Part p) {
  switch (p) {
    case Part::Name:
      return 0;
    case Part::Work:
      return 1;
    case Part::Rate:
      return 2;
    case Part::Bytes:
      return 3;
    case Part::Bar:
      return 4;
    case Part::Schedules:
      return 5;
    case Part::Left:
      return 6;
    case Part::Percent:
      break;
  }
  return 7;
}

struct Piece {
  Part What;
  std::string Text;  // the bar's is drawn once its width is known
};

size_t widthOf(const Piece& p) { return p.What == Part::Bar ? kMinBar + 2 : p.Text.size(); }

size_t lineWidth(const std::vector<Piece>& pieces) {
  size_t n = pieces.empty() ? 0 : pieces.size() - 1;  // the spaces between
  for (const Piece& p : pieces) n += widthOf(p);
  return n;
}

std::string mebibytes(double bytes) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", bytes / (1024.0 * 1024.0));
  return buf;
}

std::string wholeNumber(double n) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", n);
  return buf;
}

// "M:SS", or "H:MM:SS" from an hour up.
std::string clockTime(double seconds) {
  const auto s = static_cast<long long>(std::ceil(seconds));
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%lld:%02lld", s / 60, s % 60);
  }
  return buf;
}

// The file's name comes from elsewhere; on a terminal only printable ASCII is safe, and it
// keeps one byte one column.
std::string printableName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c < 0x20 || c > 0x7e) c = '?';
  }
  return out;
}

std::string bar(uint64_t done, uint64_t size, size_t inside) {
  size_t filled = inside;
  if (done < size) {
    const double part = static_cast<double>(done) / static_cast<double>(size);
    filled = std::min(inside - 1, static_cast<size_t>(static_cast<double>(inside) * part));
  }
  return "[" + std::string(filled, '#') + std::string(inside - filled, '-') + "]";
}

}  // namespace

std::string FormatCifProgressLine(const CifProgressFigures& f, size_t width) {
  const bool import = f.Work == CifProgressWork::Import;
  const bool sized = f.Size > 0;
  const double seconds = std::chrono::duration<double>(f.Elapsed).count();
  const auto bytes = static_cast<double>(f.Bytes);

  std::vector<Piece> pieces;
  pieces.push_back({Part::Work, import ? "importing" : "downloading"});
  if (!f.Name.empty()) pieces.push_back({Part::Name, printableName(f.Name)});
  if (sized) {
    pieces.push_back({Part::Bar, ""});
    unsigned percent = 100;
    if (f.Bytes < f.Size) {
      percent = std::min(99U, static_cast<unsigned>(100.0 * bytes / static_cast<double>(f.Size)));
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%3u%%", percent);
    pieces.push_back({Part::Percent, buf});
    pieces.push_back(
        {Part::Bytes, mebibytes(bytes) + "/" + mebibytes(static_cast<double>(f.Size)) + " MiB"});
  } else {
    pieces.push_back({Part::Bytes, mebibytes(bytes) + " MiB"});
  }
  if (import) {
    pieces.push_back({Part::Schedules, std::to_string(f.Schedules) + " schedules"});
  }
  if (seconds > 0) {
    pieces.push_back(
        {Part::Rate, import ? wholeNumber(static_cast<double>(f.Schedules) / seconds) + "/s"
                            : mebibytes(bytes / seconds) + " MiB/s"});
  }
  if (sized && seconds > 0 && f.Bytes > 0) {
    // From the bytes rate: a schedule's size varies, a file's bytes do not.
    const double left =
        f.Bytes >= f.Size ? 0 : static_cast<double>(f.Size - f.Bytes) / (bytes / seconds);
    if (left < kMaxSecondsLeft) pieces.push_back({Part::Left, clockTime(left) + " left"});
  }

  while (!pieces.empty() && lineWidth(pieces) > width) {
    auto least = std::min_element(pieces.begin(), pieces.end(), [](const Piece& a, const Piece& b) {
      return dropRank(a.What) < dropRank(b.What);
    });
    pieces.erase(least);
  }
  const size_t spare = pieces.empty() ? 0 : width - lineWidth(pieces);

  std::string line;
  for (const Piece& p : pieces) {
    if (!line.empty()) line += ' ';
    line += p.What == Part::Bar ? bar(f.Bytes, f.Size, std::min(kMaxBar, kMinBar + spare)) : p.Text;
  }
  return line;
}

namespace {

bool stderrIsTerminal() {
  static const bool terminal = ::isatty(STDERR_FILENO) == 1;
  return terminal;
}

size_t terminalWidth() {
  winsize ws{};
  if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// What is on the screen: the work it shows and when it was drawn.
struct Shown {
  std::mutex Lock;
  bool Drawn = false;
  CifProgressWork Work = CifProgressWork::Import;
  std::string Name;
  Clock::time_point At;
};
Shown shown;

}  // namespace

void ShowCifProgress(const CifProgressFigures& f) {
  if (!stderrIsTerminal()) return;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> lock(shown.Lock);
  const bool same = shown.Drawn && shown.Work == f.Work && shown.Name == f.Name;
  if (same && now - shown.At < kRedrawEvery) return;
  // The last column stays free: a line that fills it wraps on some terminals, and the next
  // carriage return would go back to the wrong row.
  SetLogFooter(FormatCifProgressLine(f, terminalWidth() - 1));
  shown.Drawn = true;
  shown.Work = f.Work;
  shown.Name = f.Name;
  shown.At = now;
}

void EndCifProgress() {
  if (!stderrIsTerminal()) return;
  std::lock_guard<std::mutex> lock(shown.Lock);
  if (!shown.Drawn) return;
  SetLogFooter("");
  shown.Drawn = false;
}
