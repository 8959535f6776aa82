/*
 * Hands a file out line by line through two fixed buffers: compressed bytes land in In, text in
 * Out, and each line is pieced together in Line. Open reads the first chunk and settles from it
 * whether the text must be inflated; Next then alternates between refill, which fills Out, and
 * append, until it meets a newline or the file's end. The view a line carries points into Line,
 * which the next call of Next overwrites, so one line must be finished with before the next is
 * asked for.
 */
#include "cif/lines.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "cif/reader.h"

namespace {

constexpr size_t kChunk = size_t{256} << 10;

}  // namespace

// The z_stream points at itself inside zlib, so the state stays where it was made.
struct CifLines::State {
  dyb::UniqueFd Fd;
  std::string Path;
  uint64_t Size = 0;
  // Counts bytes as they lie on disk, compressed ones for gzip, which is what makes it comparable
  // with Size.
  uint64_t Read = 0;
  bool Gzip = false;
  bool ZlibReady = false;
  bool InputDone = false;   // the file's end reached
  bool StreamDone = false;  // the last gzip member ended with nothing after it
  z_stream Z{};
  std::vector<unsigned char> In = std::vector<unsigned char>(kChunk);
  std::vector<char> Out = std::vector<char>(kChunk);
  size_t OutAt = 0, OutEnd = 0;  // the bytes of Out not yet split into lines
  std::string Line;              // the line being put together
  uint64_t LineLength = 0;
  bool LineTooLong = false;
  uint64_t Number = 0;

  ~State() {
    if (ZlibReady) inflateEnd(&Z);
  }

  // Reads more of the file into In; false at its end.
  dyb::Result<bool> readInput(size_t& got) {
    const ssize_t n = dyb::ReadSome(Fd.Get(), In.data(), In.size());
    if (n < 0) return dyb::Fail("cannot read " + Path + ": " + std::strerror(errno));
    got = static_cast<size_t>(n);
    Read += got;
    return n > 0;
  }

  // Fills Out with the next bytes of the file's content; false at its end.
  dyb::Result<bool> refill() {
    OutAt = OutEnd = 0;
    if (!Gzip) {
      if (InputDone) return false;
      const ssize_t n = dyb::ReadSome(Fd.Get(), Out.data(), Out.size());
      if (n < 0) return dyb::Fail("cannot read " + Path + ": " + std::strerror(errno));
      Read += static_cast<uint64_t>(n);
      OutEnd = static_cast<size_t>(n);
      InputDone = n == 0;
      return n > 0;
    }
    // inflate may use up input, such as a member's header, without giving a byte, so go round
    // until Out holds something or the stream is over.
    while (OutEnd == 0) {
      if (StreamDone) return false;
      if (Z.avail_in == 0) {
        size_t got = 0;
        dyb::Result<bool> more = readInput(got);
        if (!more) return dyb::Fail(more.Error());
        if (!*more) {
          return dyb::Fail("the gzip data of " + Path + " ends early: the file is incomplete");
        }
        Z.next_in = In.data();
        Z.avail_in = static_cast<uInt>(got);
      }
      Z.next_out = reinterpret_cast<Bytef*>(Out.data());
      Z.avail_out = static_cast<uInt>(Out.size());
      int rc = inflate(&Z, Z_NO_FLUSH);
      OutEnd = Out.size() - Z.avail_out;
      if (rc == Z_STREAM_END) {
        // Members may follow one another (gzip -c a b > c); anything after the last is none.
        if (Z.avail_in == 0) {
          size_t got = 0;
          dyb::Result<bool> more = readInput(got);
          if (!more) return dyb::Fail(more.Error());
          Z.next_in = In.data();
          Z.avail_in = static_cast<uInt>(got);
        }
        if (Z.avail_in == 0) {
          // Text may have come out in the same inflate call; it is returned first, and the next
          // call of refill gives false.
          StreamDone = true;
        } else {
          // Leaves next_in and avail_in alone, so the bytes already read are taken as the next
          // member's start.
          inflateReset(&Z);
        }
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return dyb::Fail("the gzip data of " + Path +
                         " is corrupt: " + (Z.msg ? Z.msg : "inflate error " + std::to_string(rc)));
      }
    }
    return true;
  }

  // Adds a piece to the current line. The piece that would pass kMaxCifLine drops the text held so
  // far, and later pieces are only counted.
  void append(const char* p, size_t n) {
    LineLength += n;
    if (LineTooLong) return;
    if (Line.size() + n > kMaxCifLine) {
      LineTooLong = true;
      Line.clear();
      Line.shrink_to_fit();
      return;
    }
    Line.append(p, n);
  }
};

CifLines::CifLines(std::unique_ptr<State> s) : s_(std::move(s)) {}
CifLines::CifLines(CifLines&&) noexcept = default;
CifLines& CifLines::operator=(CifLines&&) noexcept = default;
CifLines::~CifLines() = default;

dyb::Result<CifLines> CifLines::Open(const std::string& path) {
  auto s = std::make_unique<State>();
  s->Path = path;
  s->Fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!s->Fd.Valid()) return dyb::Fail("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(s->Fd.Get(), &st) != 0) {
    return dyb::Fail("cannot read " + path + ": " + std::strerror(errno));
  }
  // Opening a folder read-only succeeds, so it has to be refused here.
  if (S_ISDIR(st.st_mode)) return dyb::Fail("cannot read " + path + ": it is a folder");
  s->Size = static_cast<uint64_t>(st.st_size);
  // The first bytes tell gzip (1f 8b) from plain text; they are handed on either way.
  size_t got = 0;
  dyb::Result<bool> more = s->readInput(got);
  if (!more) return dyb::Fail(more.Error());
  s->Gzip = got >= 2 && s->In[0] == 0x1f && s->In[1] == 0x8b;
  if (s->Gzip) {
    // 15 is zlib's largest window and the added 16 makes it expect a gzip header and trailer.
    if (inflateInit2(&s->Z, 15 + 16) != Z_OK) return dyb::Fail("cannot set up gzip reading");
    s->ZlibReady = true;
    s->Z.next_in = s->In.data();
    s->Z.avail_in = static_cast<uInt>(got);
  } else {
    std::memcpy(s->Out.data(), s->In.data(), got);
    s->OutEnd = got;
    s->InputDone = got == 0;
  }
  return CifLines(std::move(s));
}

dyb::Result<bool> CifLines::Next(CifLine& line) {
  State& s = *s_;
  s.Line.clear();
  s.LineLength = 0;
  s.LineTooLong = false;
  for (;;) {
    if (s.OutAt == s.OutEnd) {
      dyb::Result<bool> more = s.refill();
      if (!more) return dyb::Fail(more.Error());
      if (!*more) {
        // Tests the length, not Line, which is empty for an oversized line too. A file ending in a
        // newline gives no extra empty line.
        if (s.LineLength == 0) return false;
        break;  // a last line without its end-of-line
      }
    }
    const char* from = s.Out.data() + s.OutAt;
    const size_t left = s.OutEnd - s.OutAt;
    const void* nl = std::memchr(from, '\n', left);
    if (nl == nullptr) {
      s.append(from, left);
      s.OutAt = s.OutEnd;
      continue;
    }
    const size_t n = static_cast<size_t>(static_cast<const char*>(nl) - from);
    s.append(from, n);
    s.OutAt += n + 1;
    break;
  }
  // Done on the joined line, so it works when \r and \n fall in different chunks.
  if (!s.LineTooLong && !s.Line.empty() && s.Line.back() == '\r') {
    s.Line.pop_back();
    --s.LineLength;
  }
  // CifReader parses the text in place and reads past its end. Reserve before the view is made,
  // since growing can move the text.
  s.Line.reserve(s.Line.size() + kCifLinePadding);
  line.Number = ++s.Number;
  line.Length = s.LineLength;
  line.TooLong = s.LineTooLong;
  line.Text = s.LineTooLong ? std::string_view() : std::string_view(s.Line);
  return true;
}

uint64_t CifLines::BytesRead() const { return s_->Read; }
uint64_t CifLines::FileSize() const { return s_->Size; }
