// The process-wide levelled logger, Msg. Every entry is one line on standard error:
// timestamp, coloured level, caller file:line and the message, TAB separated, with the call
// stack after Warn, Error and Fatal messages.
//
// Callers pass the pieces of a message and the logger concatenates them, so an entry below
// the threshold costs one comparison:   Msg.Info("Messages since started: ", count);
#pragma once

#include <atomic>
#include <charconv>
#include <concepts>
#include <source_location>
#include <string>
#include <string_view>

enum class Level { Debug, Info, Warn, Error, Fatal };

// The first piece of a message; it carries the caller's source position.
struct LogText {
  std::string_view text;
  std::source_location where;
  LogText(const char* t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  LogText(std::string_view t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
  LogText(const std::string& t, std::source_location w = std::source_location::current())
      : text(t), where(w) {}
};

// The logger's internals. A stack leaves out the frames of this namespace and of Logger's
// members, which hold every function between a logging call and the stack walk; the logger's
// files are not what marks them.
namespace logdetail {
inline void append(std::string& out, std::string_view s) { out.append(s); }
inline void append(std::string& out, const char* s) { out.append(s); }
inline void append(std::string& out, const std::string& s) { out.append(s); }
inline void append(std::string& out, char c) { out.push_back(c); }
template <std::integral T>
  requires(!std::same_as<T, char> && !std::same_as<T, bool>)
void append(std::string& out, T n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

// Writes one finished entry; Fatal entries end the process.
void emit(Level level, const std::source_location& where, std::string_view message);
[[noreturn]] void emitFatal(const std::source_location& where, std::string_view message);
}  // namespace logdetail

struct Logger {
  // One entry point per level below Fatal: Msg.Info(first, rest...) writes at Info.
  template <Level L>
  struct At {
    Logger& log;
    template <class... A>
    void operator()(LogText first, const A&... rest) const {
      log.write(L, first, rest...);
    }
  };

  std::atomic<Level> threshold{Level::Debug};
  At<Level::Debug> Debug{*this};
  At<Level::Info> Info{*this};
  At<Level::Warn> Warn{*this};
  At<Level::Error> Error{*this};

  bool Enabled(Level level) const { return level >= threshold.load(std::memory_order_relaxed); }

  // Writes the entry, flushes standard error and exits with status 1 at once.
  template <class... A>
  [[noreturn]] void Fatal(LogText first, const A&... rest) {
    logdetail::emitFatal(first.where, join(first, rest...));
  }
  // Flushes standard error; cleanup's last step. Entries are written as they are made, so
  // today there is nothing left to flush, but a sink that buffers would need it.
  void Sync();

 private:
  template <class... A>
  static std::string join(const LogText& first, const A&... rest) {
    std::string s(first.text);
    (logdetail::append(s, rest), ...);
    return s;
  }
  template <class... A>
  void write(Level level, const LogText& first, const A&... rest) {
    if (!Enabled(level)) return;
    if constexpr (sizeof...(rest) == 0) {
      logdetail::emit(level, first.where, first.text);
    } else {
      logdetail::emit(level, first.where, join(first, rest...));
    }
  }
};

extern Logger Msg;

// Builds the logger from the runtime name and logs the chosen level. Call once, early.
void InitLogger();

// A line kept below the entries on a terminal, such as a progress display. Setting it redraws
// it in place (carriage return, the line, erase to the end of the line); while one is set,
// each entry is written as: erase the line, the entry's own bytes unchanged, the line again,
// all in the entry's one write, so nothing comes between them. A Fatal entry leaves it erased.
// Empty: erases it and keeps none. For a terminal only, with one line of printable text that
// fits its width; with none set (a file, a pipe) every entry is written exactly as it is.
void SetLogFooter(std::string_view line);
