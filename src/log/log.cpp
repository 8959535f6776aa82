// The logger's line format and output. spdlog carries each entry to a sink that writes the
// finished line to standard error with a single write(2), so lines never interleave and nothing
// is buffered in the process.
#include "log/log.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/fd_io.h"
#include "helpers/config.h"
#include "log/escape.h"
#include "log/stack.h"

// Constant-initialised, so it is ready for any other file's static initialiser.
constinit Logger Msg;

namespace {

std::shared_ptr<spdlog::logger> sink;

struct LevelStyle {
  std::string_view name;
  std::string_view colour;
};

LevelStyle styleOf(Level l) {
  switch (l) {
    case Level::Debug:
      return {"DEBUG", "35"};
    case Level::Info:
      return {"INFO", "34"};
    case Level::Warn:
      return {"WARN", "33"};
    case Level::Error:
      return {"ERROR", "31"};
    case Level::Fatal:
      break;
  }
  return {"FATAL", "31"};
}

spdlog::level::level_enum toSpd(Level l) {
  switch (l) {
    case Level::Debug:
      return spdlog::level::debug;
    case Level::Info:
      return spdlog::level::info;
    case Level::Warn:
      return spdlog::level::warn;
    case Level::Error:
      return spdlog::level::err;
    case Level::Fatal:
      break;
  }
  return spdlog::level::critical;
}

Level fromSpd(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug:
      return Level::Debug;
    case spdlog::level::info:
      return Level::Info;
    case spdlog::level::warn:
      return Level::Warn;
    case spdlog::level::err:
      return Level::Error;
    default:
      return Level::Fatal;
  }
}

// "dir/file.cpp" from an absolute source path.
std::string_view shortCaller(std::string_view path) {
  size_t last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  size_t prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

// The time element. The date, the time to the second and the zone change once a second, so
// they are formatted once a second and only the milliseconds per entry. The formatter runs
// under the sink's lock, so the cache needs none of its own.
struct TimestampCache {
  long long Second = -1;
  char Date[20];  // "YYYY-MM-DDTHH:MM:SS"
  char Zone[6];   // "Z" or "+HHMM"
  size_t ZoneLen = 0;

  void refresh(long long second) {
    std::time_t t = static_cast<std::time_t>(second);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(Date, sizeof Date, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      ZoneLen = static_cast<size_t>(std::snprintf(Zone, sizeof Zone, "Z"));
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      ZoneLen = static_cast<size_t>(std::snprintf(Zone, sizeof Zone, "%c%02ld%02ld", sign,
                                                  off / 3600 % 100, (off % 3600) / 60));
    }
    Second = second;
  }

  void append(spdlog::memory_buf_t& out, std::chrono::system_clock::time_point tp) {
    using namespace std::chrono;
    auto since = tp.time_since_epoch();
    auto secs = floor<seconds>(since);
    int ms = static_cast<int>(duration_cast<milliseconds>(since - secs).count());
    if (secs.count() != Second) refresh(secs.count());
    char millis[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                      static_cast<char>('0' + ms % 10)};
    out.append(Date, Date + 19);
    out.append(millis, millis + 4);
    out.append(Zone, Zone + ZoneLen);
  }
};

// timestamp TAB level TAB caller TAB message NL
struct LineFormatter final : spdlog::formatter {
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    time.append(dest, msg.time);
    dest.push_back('\t');
    LevelStyle st = styleOf(fromSpd(msg.level));
    dest.append(std::string_view("\x1b["));
    dest.append(st.colour);
    dest.push_back('m');
    dest.append(st.name);
    dest.append(std::string_view("\x1b[0m\t"));
    std::string_view caller = shortCaller(msg.source.filename ? msg.source.filename : "");
    dest.append(caller);
    dest.push_back(':');
    char num[16];
    auto r = std::to_chars(num, num + sizeof num, msg.source.line);
    dest.append(num, r.ptr);
    dest.push_back('\t');
    dest.append(msg.payload);
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }

 private:
  TimestampCache time;
};

// Carriage return, then erase to the end of the line.
constexpr std::string_view kEraseLine = "\r\x1b[K";

struct StderrSink final : spdlog::sinks::base_sink<std::mutex> {
  // Under the entries' lock, so a redraw never lands inside an entry's write sequence.
  void setFooter(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (line == footer_) return;
    footer_ = line;
    std::string out = line.empty() ? std::string(kEraseLine) : "\r" + footer_ + "\x1b[K";
    dyb::WriteAll(STDERR_FILENO, out.data(), out.size());
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    if (footer_.empty()) {
      dyb::WriteAll(STDERR_FILENO, buf.data(), buf.size());
      return;
    }
    std::string out;
    out.reserve(kEraseLine.size() + buf.size() + footer_.size() + 3);
    out.append(kEraseLine);
    out.append(buf.data(), buf.size());
    if (msg.level == spdlog::level::critical) {
      // The process ends after it: no line is left behind without its end-of-line.
      footer_.clear();
    } else {
      out.append(footer_);
      out.append("\x1b[K");
    }
    dyb::WriteAll(STDERR_FILENO, out.data(), out.size());
  }
  // Every entry is already written through to the descriptor.
  void flush_() override {}

 private:
  std::string footer_;  // the line kept below the entries; empty: none
};

std::shared_ptr<StderrSink> stderrSink;

void buildSink() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Before the first write: with standard error a closed pipe, a write must fail with EPIPE,
    // not end the process. A write to a socket whose peer has gone must fail the same way.
    std::signal(SIGPIPE, SIG_IGN);
    try {
      auto s = std::make_shared<StderrSink>();
      s->set_formatter(std::make_unique<LineFormatter>());
      sink = std::make_shared<spdlog::logger>("planwright", s);
      stderrSink = s;
      sink->set_level(spdlog::level::trace);
      sink->set_error_handler([](const std::string& err) {
        std::string line = "Logger failure: " + err + "\n";
        dyb::WriteAll(STDERR_FILENO, line.data(), line.size());
      });
    } catch (const std::exception& e) {
      std::string line = std::string("Failed to initialize logger: ") + e.what() + "\n";
      dyb::WriteAll(STDERR_FILENO, line.data(), line.size());
      ::_exit(2);
    }
  });
}

}  // namespace

namespace logdetail {
namespace {

// In logdetail, with every function on the way from a logging call to its stack: the stack
// leaves that namespace's frames out.
void send(Level level, const std::source_location& where, std::string_view message) {
  // Before set-up, still write a well-formed entry. Always through the once-flag: a bare test
  // of sink would race with another thread setting it up.
  buildSink();
  // The message may carry text from outside; the stack's own newlines and tabs stay.
  std::string text;
  if (level >= Level::Warn || logdetail::NeedsEscape(message)) {
    text.reserve(message.size() + (level >= Level::Warn ? 512 : 16));
    logdetail::AppendEscaped(text, message);
    if (level >= Level::Warn) text += logdetail::CallStack();
    message = text;
  }
  sink->log(
      spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
      toSpd(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace

void emit(Level level, const std::source_location& where, std::string_view message) {
  send(level, where, message);
}

void emitFatal(const std::source_location& where, std::string_view message) {
  send(Level::Fatal, where, message);
  std::fflush(stdout);
  // No shutdown code and no static destructors: other threads may still be running.
  ::_exit(1);
}

}  // namespace logdetail

void Logger::Sync() {
  if (sink) sink->flush();
}

void SetLogFooter(std::string_view line) {
  buildSink();
  stderrSink->setFooter(line);
}

void InitLogger() {
  buildSink();
  Msg.threshold = Runtime == "production" ? Level::Info : Level::Debug;
  Msg.Info("Log level set to: ", Runtime == "production" ? "info" : "debug");
}
