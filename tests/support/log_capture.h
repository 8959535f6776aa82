// Captures what the logger writes to standard error (file descriptor 2) while it is alive, and
// splits it into entries. The logger writes each entry with one write(2) on descriptor 2, so
// everything a test triggers lands in the capture, whatever the level threshold.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct LogEntry {
  std::string Level;    // "DEBUG", "INFO", "WARN", "ERROR" or "FATAL"
  std::string Caller;   // "dir/file.cpp:123"
  std::string Message;  // the message; for Warn and above without the call stack
  std::string Stack;    // the call stack after a Warn, Error or Fatal message, or empty
};

struct LogCapture {
  LogCapture();   // redirects descriptor 2 to a temporary file
  ~LogCapture();  // puts descriptor 2 back
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything written so far, byte for byte.
  std::string Text() const;
  // Everything written so far, split into entries in order.
  std::vector<LogEntry> Entries() const;
  // "LEVEL message" for each entry, the handiest form to compare against a table.
  std::vector<std::string> Lines() const;
  // Puts descriptor 2 back early; the captured text stays readable.
  void Stop();

 private:
  std::FILE* file_ = nullptr;
  int saved_ = -1;
};

// Splits the logger's output into entries.
std::vector<LogEntry> ParseLogEntries(const std::string& text);
