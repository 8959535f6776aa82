// A SCHEDULE file read line by line: gzip or plain, told apart by its first two bytes, inflated
// and split as it is read. Neither the file nor a whole inflated chunk is held, and no line
// length is assumed: a line may be as long as kMaxCifLine; a longer one is read past and
// reported by its length alone, so memory stays bounded whatever the file holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

inline constexpr size_t kMaxCifLine = size_t{64} << 20;

struct CifLine {
  std::string_view Text;  // without its end-of-line; kCifLinePadding readable bytes follow
  uint64_t Number = 0;    // 1 for the first line
  uint64_t Length = 0;    // the line's length, also when it was too long to hold
  bool TooLong = false;   // Text is empty: the line was longer than kMaxCifLine
};

class CifLines {
 public:
  // Opens the file; a failure's text names it and says why.
  static dyb::Result<CifLines> Open(const std::string& path);
  CifLines(CifLines&&) noexcept;
  CifLines& operator=(CifLines&&) noexcept;
  ~CifLines();

  // The next line, or false at the end of the file. A line's Text stays valid until the next
  // call. Fails on a read error and on gzip data that is corrupt or ends early.
  dyb::Result<bool> Next(CifLine& line);

  // Bytes of the file read so far, against its size, for progress.
  uint64_t BytesRead() const;
  uint64_t FileSize() const;

 private:
  struct State;
  explicit CifLines(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};
