// The logger's line format and output. spdlog carries each entry to a sink that writes the
// finished line to standard error with a single write(2), so lines never interleave and nothing
// is buffered in the process.
#include "log/log.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "helpers/config.h"

Logger Msg;

namespace {

std::shared_ptr<spdlog::logger> sink;

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

struct LevelStyle {
  std::string_view name;
  std::string_view colour;
  std::string_view lower;
};

LevelStyle styleOf(Level l) {
  switch (l) {
    case Level::Debug:
      return {"DEBUG", "35", "debug"};
    case Level::Info:
      return {"INFO", "34", "info"};
    case Level::Warn:
      return {"WARN", "33", "warn"};
    case Level::Error:
      return {"ERROR", "31", "error"};
    case Level::Fatal:
      break;
  }
  return {"FATAL", "31", "fatal"};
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

void appendTimestamp(spdlog::memory_buf_t& out, std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  auto since = tp.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto ms = duration_cast<milliseconds>(since - secs).count();
  if (ms < 0) ms += 1000;  // never for wall-clock times after 1970
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  n += static_cast<size_t>(std::snprintf(buf + n, sizeof buf - n, ".%03d", static_cast<int>(ms)));
  long off = tm.tm_gmtoff;
  if (off == 0) {
    buf[n++] = 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    n += static_cast<size_t>(std::snprintf(buf + n, sizeof buf - n, "%c%02ld%02ld", sign,
                                           off / 3600, (off % 3600) / 60));
  }
  out.append(buf, buf + n);
}

// timestamp TAB level TAB caller TAB message NL
struct LineFormatter final : spdlog::formatter {
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    appendTimestamp(dest, msg.time);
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
    int n = std::snprintf(num, sizeof num, "%d", msg.source.line);
    dest.append(num, num + n);
    dest.push_back('\t');
    dest.append(msg.payload);
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

struct StderrSink final : spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    writeAll(STDERR_FILENO, buf.data(), buf.size());
  }
  // Every entry is already written through to the descriptor.
  void flush_() override {}
};

bool isLoggerFrame(const char* file) {
  std::string_view f = file ? file : "";
  return f.ends_with("/log/log.h") || f.ends_with("/log/log.cpp");
}

void onBacktraceError(void*, const char*, int) {}

struct SourceFrame {
  std::string Function;
  std::string File;
  int Line = 0;
};

int onSourceFrame(void* data, uintptr_t, const char* file, int line, const char* function) {
  static_cast<std::vector<SourceFrame>*>(data)->push_back(
      {function ? function : "", file ? file : "", line});
  return 0;
}

void onSymbol(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  if (symbol) *static_cast<std::string*>(data) = symbol;
}

int onPc(void* data, uintptr_t pc) {
  static_cast<std::vector<uintptr_t>*>(data)->push_back(pc);
  return 0;
}

std::string demangle(const std::string& name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
  std::string out = (status == 0 && d) ? d : name;
  std::free(d);
  return out;
}

// The call stack below the logging call: "function\n\tfile:line" per frame, innermost first,
// without the logger's own frames and without the thread's outermost frame. Calls the compiler
// inlined are frames of their own (named as the debug information names them); each real frame
// takes its fully qualified name from the symbol table.
std::string callStack() {
  // One stack at a time: libbacktrace reads the debug information on first use, and two
  // threads starting at once would each read (and one leak) a copy. Its own atomics also go
  // unseen by ThreadSanitizer, which this lock gives an order it can see.
  static std::mutex lock;
  std::lock_guard<std::mutex> g(lock);
  static backtrace_state* state = backtrace_create_state(nullptr, 1, onBacktraceError, nullptr);
  if (!state) return "";
  std::vector<uintptr_t> pcs;
  backtrace_simple(state, 0, onPc, onBacktraceError, &pcs);
  std::vector<std::string> frames;
  bool inCaller = false;
  for (uintptr_t pc : pcs) {
    std::vector<SourceFrame> here;
    backtrace_pcinfo(state, pc, onSourceFrame, onBacktraceError, &here);
    if (here.empty()) here.push_back({});
    std::string symbol;
    backtrace_syminfo(state, pc, onSymbol, onBacktraceError, &symbol);
    if (!symbol.empty()) here.back().Function = symbol;
    for (const auto& f : here) {
      if (!inCaller) {
        if (f.File.empty() || isLoggerFrame(f.File.c_str())) continue;
        inCaller = true;
      }
      std::string name = f.Function.empty() ? "??" : demangle(f.Function);
      frames.push_back(name + "\n\t" + (f.File.empty() ? "??" : f.File) + ":" +
                       std::to_string(f.Line));
    }
  }
  if (!frames.empty()) frames.pop_back();
  std::string out;
  for (const auto& f : frames) {
    out.push_back('\n');
    out += f;
  }
  return out;
}

void buildSink() {
  static std::once_flag once;
  std::call_once(once, [] {
    try {
      auto s = std::make_shared<StderrSink>();
      s->set_formatter(std::make_unique<LineFormatter>());
      sink = std::make_shared<spdlog::logger>("planwright", s);
      sink->set_level(spdlog::level::trace);
      sink->set_error_handler([](const std::string& err) {
        std::string line = "Logger failure: " + err + "\n";
        writeAll(STDERR_FILENO, line.data(), line.size());
      });
    } catch (const std::exception& e) {
      std::string line = std::string("Failed to initialize logger: ") + e.what() + "\n";
      writeAll(STDERR_FILENO, line.data(), line.size());
      ::_exit(2);
    }
  });
}

void send(Level level, const std::source_location& where, std::string_view message) {
  // Before set-up, still write a well-formed entry. Always through the once-flag: a bare test
  // of sink would race with another thread setting it up.
  buildSink();
  std::string withStack;
  if (level >= Level::Warn) {
    withStack.reserve(message.size() + 512);
    withStack.append(message);
    withStack += callStack();
    message = withStack;
  }
  sink->log(
      spdlog::source_loc{where.file_name(), static_cast<int>(where.line()), where.function_name()},
      toSpd(level), spdlog::string_view_t(message.data(), message.size()));
}

}  // namespace

namespace logdetail {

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

void InitLogger() {
  buildSink();
  Msg.threshold = Runtime == "production" ? Level::Info : Level::Debug;
  Msg.Info("Log level set to: ", Runtime == "production" ? "info" : "debug");
}
