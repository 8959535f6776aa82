// SCHEDULE files for the CIF tests: the samples, and small files written from lines.
#pragma once

#include <string>
#include <vector>

// The lines of a fixture file (tests/fixtures/NAME).
std::vector<std::string> FixtureLines(const std::string& name);
// A header line of a full or an update file.
std::string HeaderLine(bool full, long long sequence);
// A schedule Create: origin, a call, a passing point and terminus, like the samples'.
std::string CreateLine(const std::string& uid, const std::string& stp, const std::string& start,
                       const std::string& headcode);
std::string DeleteLine(const std::string& uid, const std::string& stp, const std::string& start);
// An association line: its transaction type ("Create", "Delete"), the five keys every one has,
// and more of its fields as JSON (",\"category\":\"JJ\"").
std::string AssociationLine(const std::string& type, const std::string& main,
                            const std::string& assoc, const std::string& start,
                            const std::string& location, const std::string& stp,
                            const std::string& more = "");
inline const char* kEofLine = "{\"EOF\":true}";

// Writes the lines, each followed by a newline, to DIR/NAME (gzip when asked); gives the path.
std::string WriteLines(const std::string& dir, const std::string& name,
                       const std::vector<std::string>& lines, bool gzip = false);

// The names in a folder, sorted, without "." and "..".
std::vector<std::string> FilesIn(const std::string& dir);
