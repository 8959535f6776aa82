// A SCHEDULE file read as lines, plain or gzip, and the ids that keep imports apart.
#include "cif/lines.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

// Packs the whole text into one gzip member with a single deflate call. That call can only finish
// if the output has room for everything, hence compressBound plus 64 spare bytes for the gzip
// wrapper, which 15 + 16 selects in place of the zlib one.
std::string gzipped(const std::string& text) {
  std::string out(compressBound(static_cast<uLong>(text.size())) + 64, '\0');
  z_stream z{};
  deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

dyb::Result<std::vector<std::string>> linesOf(const std::string& bytes) {
  static int n = 0;
  const std::string path = MakeTempDir("cif-lines") + "/f" + std::to_string(n++);
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before Open reads it.
  std::ofstream(path, std::ios::binary) << bytes;
  dyb::Result<CifLines> lines = CifLines::Open(path);
  if (!lines) return dyb::Fail(lines.Error());
  std::vector<std::string> out;
  CifLine line;
  for (;;) {
    // Next has three outcomes: an error, true with a line filled in, or false at the end of the
    // input.
    dyb::Result<bool> more = lines->Next(line);
    if (!more) return dyb::Fail(more.Error());
    if (!*more) return out;
    out.emplace_back(line.Text);
  }
}

TEST(CifLines, PlainAndGzipGiveTheSameLines) {
  // A line longer than a read, CR LF, an empty line, and no end-of-line after the last.
  const std::string longLine(700000, 'x');
  const std::string text = "one\r\n" + longLine + "\n\nlast";
  const std::vector<std::string> want = {"one", longLine, "", "last"};
  // The third input is two gzip members back to back, so reading must carry on past the end of the
  // first.
  for (const std::string& bytes :
       {text, gzipped(text), gzipped("one\r\n") + gzipped(longLine + "\n\nlast")}) {
    auto got = linesOf(bytes);
    ASSERT_TRUE(got.Ok()) << got.Error();
    EXPECT_EQ(*got, want);
  }
  auto empty = linesOf("");
  ASSERT_TRUE(empty.Ok());
  EXPECT_TRUE(empty->empty());
}

TEST(CifLines, CutOrCorruptGzipFails) {
  const std::string whole = gzipped(std::string(100000, 'y') + "\n");
  auto cut = linesOf(whole.substr(0, whole.size() / 2));
  ASSERT_FALSE(cut.Ok());
  EXPECT_NE(cut.Error().find("ends early"), std::string::npos) << cut.Error();
  std::string corrupt = whole;
  // Flipping starts at byte 20, past the 10-byte gzip header, so the file is still recognised as
  // gzip and fails in its compressed data.
  for (size_t i = 20; i < 60; ++i) corrupt[i] = static_cast<char>(~corrupt[i]);
  auto bad = linesOf(corrupt);
  ASSERT_FALSE(bad.Ok());
  EXPECT_NE(bad.Error().find("corrupt"), std::string::npos) << bad.Error();
  auto missing = CifLines::Open("/nonexistent/file.jsonl");
  ASSERT_FALSE(missing.Ok());
  EXPECT_NE(missing.Error().find("cannot open /nonexistent/file.jsonl"), std::string::npos);
}

}  // namespace
