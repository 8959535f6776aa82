/*
 * Points descriptor 2 at a temporary file and turns what arrives there back into log entries. The
 * constructor keeps the old descriptor in saved_ and Stop restores it, while the file stays open
 * until destruction, so Text works before and after Stop. Entries and Lines parse that text afresh
 * at each call: ParseLogEntries cuts it where a line looks like the start of an entry, and
 * parseEntry splits each piece into fields.
 */
#include "support/log_capture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <string_view>

LogCapture::LogCapture() {
  file_ = std::tmpfile();
  if (file_ == nullptr) throw std::runtime_error("log capture: no temporary file");
  // Text buffered before the capture began goes to the old destination, not into the file.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  if (saved_ < 0 || ::dup2(::fileno(file_), STDERR_FILENO) < 0) {
    throw std::runtime_error("log capture: cannot redirect descriptor 2");
  }
}

LogCapture::~LogCapture() {
  Stop();
  if (file_ != nullptr) std::fclose(file_);
}

void LogCapture::Stop() {
  // saved_ is -1 after the first call, so the destructor does nothing more here when a test has
  // stopped early.
  if (saved_ < 0) return;
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  saved_ = -1;
}

std::string LogCapture::Text() const {
  int fd = ::fileno(file_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    // Descriptor 2 shares its file offset with this one. pread leaves that offset alone, where a
    // seek and read would move the place at which the next log write lands.
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

std::vector<LogEntry> LogCapture::Entries() const { return ParseLogEntries(Text()); }

std::vector<std::string> LogCapture::Lines() const {
  std::vector<std::string> out;
  for (const LogEntry& e : Entries()) out.push_back(e.Level + " " + e.Message);
  return out;
}

namespace {

// An entry starts with "YYYY-MM-DDTHH:MM:SS.mmm<zone>\t\x1b[NNm".
bool startsEntry(std::string_view line) {
  if (line.size() < 24) return false;
  auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
  if (!(digit(0) && digit(1) && digit(2) && digit(3) && line[4] == '-' && line[7] == '-' &&
        line[10] == 'T' && line[13] == ':' && line[16] == ':' && line[19] == '.')) {
    return false;
  }
  size_t tab = line.find('\t');
  return tab != std::string_view::npos && line.substr(tab + 1, 2) == "\x1b[";
}

LogEntry parseEntry(std::string_view text) {
  LogEntry e;
  size_t t1 = text.find('\t');
  // Without any tab, t1 + 1 wraps round to 0 and this search fails as well, so text with fewer
  // than three tabs ends up whole in Message.
  size_t t2 = text.find('\t', t1 + 1);
  size_t t3 = t2 == std::string_view::npos ? t2 : text.find('\t', t2 + 1);
  if (t3 == std::string_view::npos) {
    e.Message = std::string(text);
    return e;
  }
  std::string_view level = text.substr(t1 + 1, t2 - t1 - 1);  // ESC[NNmNAME ESC[0m
  size_t m = level.find('m');
  // Starts at 1 to skip the opening escape. In "\x1b[34mINFO\x1b[0m" m is 4 and end is 9, which
  // leaves the four characters of INFO.
  size_t end = level.find('\x1b', 1);
  if (m != std::string_view::npos && end != std::string_view::npos && end > m) {
    e.Level = std::string(level.substr(m + 1, end - m - 1));
  }
  e.Caller = std::string(text.substr(t2 + 1, t3 - t2 - 1));
  std::string_view rest = text.substr(t3 + 1);
  if (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  // At these levels whatever follows the first line counts as the stack, even the rest of a
  // message that spans lines; at other levels such a message stays whole.
  if (e.Level == "WARN" || e.Level == "ERROR" || e.Level == "FATAL") {
    size_t nl = rest.find('\n');
    e.Message = std::string(rest.substr(0, nl));
    if (nl != std::string_view::npos) e.Stack = std::string(rest.substr(nl + 1));
  } else {
    e.Message = std::string(rest);
  }
  return e;
}

}  // namespace

std::vector<LogEntry> ParseLogEntries(const std::string& text) {
  std::vector<LogEntry> out;
  std::string_view all(text);
  size_t start = std::string_view::npos;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    size_t lineEnd = nl == std::string_view::npos ? all.size() : nl;
    if (startsEntry(all.substr(pos, lineEnd - pos))) {
      // An entry is complete only when the next one starts, so stack lines stay with it and the
      // last entry is added after the loop. Lines before the first entry are dropped.
      if (start != std::string_view::npos)
        out.push_back(parseEntry(all.substr(start, pos - start)));
      start = pos;
    }
    pos = nl == std::string_view::npos ? all.size() : nl + 1;
  }
  if (start != std::string_view::npos) out.push_back(parseEntry(all.substr(start)));
  return out;
}
