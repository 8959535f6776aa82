// The progress line of planwright-cif on a terminal: one line below the log that redraws
// itself in place with the bytes of the file done against its size, the schedules written, the
// rate and the time left.
//
// FormatCifProgressLine makes the text from the figures alone. ShowCifProgress draws it when
// standard error is a terminal (decided at the first call) and does nothing otherwise, so a
// log read by a file, a pipe or the journal is unchanged to the byte. The line is kept below
// the entries (see SetLogFooter), and the 5-second progress entries still come above it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class CifProgressWork { Download, Import };

struct CifProgressFigures {
  CifProgressWork Work = CifProgressWork::Import;
  std::string_view Name{};  // the file as the log names it ("toc-full"); empty: none shown
  uint64_t Bytes = 0;       // of the file: read so far, or downloaded so far
  uint64_t Size = 0;        // the file's size; 0 when not known (no bar, no time left)
  int64_t Schedules = 0;    // written so far; an import's only
  std::chrono::steady_clock::duration Elapsed{};  // since the work began
};

// One line of printable ASCII, at most width characters: what does not fit is left out, the
// least useful first (name, what is being done, rate, bytes, bar, schedules, time left,
// percentage). Empty when not even the percentage fits. 100% only once every byte is done.
std::string FormatCifProgressLine(const CifProgressFigures& f, size_t width);

// Redraws the line with these figures, at most 4 times a second (at once for new work).
// Cheap when standard error is not a terminal: one test of a flag decided once.
void ShowCifProgress(const CifProgressFigures& f);
// Erases the line, if one is shown; the entries above it say how the work ended.
void EndCifProgress();
