// Fuzzes the incremental STOMP frame decoder with what a broker (or anything posing as one)
// might send. The input's first bytes choose how the decoder is set up and where the stream is
// split; the rest is the stream. Checked besides the sanitizers:
//   - fed at once, in the chosen pieces, or byte by byte, the decoder gives the same frames and
//     the same error, and holds the same bytes at the end;
//   - no frame and no buffered remainder goes past the limits; only a MESSAGE is read past
//     (Skipped), naming a limit it did pass, with at most the few headers kept past the
//     header limit, and with an empty body exactly when a dropped length over the limit;
//   - once failed it stays failed;
//   - a decoded frame that CheckEncodable passes encodes back to bytes that decode to it.
//
// Layout: byte 0 chooses the version (bits 0-1: 1.0, 1.1, 1.2, or 1.0 until the first frame
// and then 1.2, as a connection does after CONNECTED), and small limits (bit 2, taking them
// from bytes 1-3; the skip limit is twice the body limit and 16). The next byte gives the number of
// split points (up to 15), each two bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "stomp/decoder.h"
#include "stomp/frame.h"

namespace {

using stomp::Decoder;
using stomp::DecoderLimits;
using stomp::Frame;
using stomp::Version;

void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

struct Setup {
  Version Ver = Version::V12;
  bool Handshake = false;  // 1.0 for the first frame, then Ver, on a moved decoder
  DecoderLimits Limits;
};

struct Outcome {
  std::vector<Frame> Frames;
  std::vector<size_t> Skipped;  // per frame: the dropped body's length, or 0
  std::vector<std::pair<stomp::Limit, size_t>> Passed;  // per frame: the limit passed, its size
  std::string Error;
  size_t Buffered = 0;
};

bool sameOutcome(const Outcome& a, const Outcome& b) {
  if (a.Error != b.Error || a.Buffered != b.Buffered || a.Frames.size() != b.Frames.size() ||
      a.Skipped != b.Skipped || a.Passed != b.Passed) {
    return false;
  }
  for (size_t i = 0; i < a.Frames.size(); ++i) {
    if (a.Frames[i] != b.Frames[i]) return false;
  }
  return true;
}

void checkFrame(const Frame& f, const DecoderLimits& limits, bool skipped) {
  require(!f.Command.empty(), "a frame without a command");
  const size_t keptPast = skipped ? std::size(stomp::kKeptPastHeaderLimit) : 0;
  require(f.Headers.size() <= limits.MaxHeaders + keptPast,
          "a frame with more headers than the limit");
  require(f.Body.size() <= limits.MaxBodyLength, "a body longer than the limit");
  require(f.Command.size() <= limits.MaxLineLength, "a command line longer than the limit");
}

// Feeds the pieces in order, draining frames after each one as the connection's reader does.
Outcome run(const Setup& setup, const std::vector<std::string_view>& pieces) {
  Decoder d(setup.Limits);
  d.SetVersion(setup.Handshake ? Version::V10 : setup.Ver);
  bool switched = !setup.Handshake;
  Outcome out;
  for (std::string_view piece : pieces) {
    d.Feed(piece);
    Frame f;
    Decoder::Step r;
    while ((r = d.Next(&f)) == Decoder::Step::Frame || r == Decoder::Step::Skipped) {
      const bool isSkipped = r == Decoder::Step::Skipped;
      checkFrame(f, setup.Limits, isSkipped);
      size_t skipped = 0;
      stomp::Limit limit = stomp::Limit::None;
      size_t size = 0;
      if (isSkipped) {
        skipped = d.SkippedLength();
        limit = d.SkippedLimit();
        size = d.SkippedSize();
        require(f.Command == "MESSAGE", "a skipped frame that is not a MESSAGE");
        require(f.Body.empty() || skipped == 0, "a dropped body was kept");
        require(skipped == 0 || skipped > setup.Limits.MaxBodyLength,
                "a body within the limit was dropped");
        require(skipped <= setup.Limits.MaxSkipLength, "a body past the skip limit was skipped");
        switch (limit) {
          case stomp::Limit::Body:
            require(size == skipped && skipped > 0, "a body limit without a dropped body");
            break;
          case stomp::Limit::Headers:
            require(size > setup.Limits.MaxHeaders, "too many headers within the limit");
            break;
          case stomp::Limit::HeaderLine:
            require(size > setup.Limits.MaxLineLength, "a line too long within the limit");
            break;
          case stomp::Limit::None:
            require(false, "a skipped frame that passed no limit");
        }
      }
      out.Frames.push_back(std::move(f));
      out.Skipped.push_back(skipped);
      out.Passed.emplace_back(limit, size);
      if (!switched) {
        // The connection moves the handshake's decoder, with whatever followed CONNECTED.
        Decoder moved = std::move(d);
        d = std::move(moved);
        d.SetVersion(setup.Ver);
        switched = true;
      }
    }
    if (r == Decoder::Step::Error) {
      out.Error = d.Error();
      require(!out.Error.empty(), "an error without a text");
      d.Feed("\n");
      require(d.Next(&f) == Decoder::Step::Error && d.Error() == out.Error,
              "a failed decoder recovered");
      return out;
    }
    // Waiting for more: only the unfinished frame may be held, within the limits.
    require(d.Buffered() <= std::max(setup.Limits.MaxLineLength + 1, setup.Limits.MaxBodyLength),
            "more bytes held than one line or body may take");
  }
  out.Buffered = d.Buffered();
  return out;
}

// A frame that is fit to encode must decode back to itself.
void checkRoundTrip(const Frame& f, Version v) {
  if (!stomp::CheckEncodable(f, v)) return;
  Decoder d;
  d.SetVersion(v);
  d.Feed(stomp::Encode(f, v));
  Frame back;
  require(d.Next(&back) == Decoder::Step::Frame, "an encodable frame does not decode");
  require(f == back, "an encodable frame decodes to another frame");
  require(d.Next(&back) == Decoder::Step::More && d.Buffered() == 0,
          "an encoded frame leaves bytes behind");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Setup setup;
  switch (data[0] & 3) {
    case 0:
      setup.Ver = Version::V10;
      break;
    case 1:
      setup.Ver = Version::V11;
      break;
    case 2:
      setup.Ver = Version::V12;
      break;
    case 3:
      setup.Ver = Version::V12;
      setup.Handshake = true;
      break;
  }
  size_t at = 1;
  if ((data[0] & 4) != 0) {
    if (size < 4) return 0;
    setup.Limits.MaxLineLength = 1 + data[1] % 64;
    setup.Limits.MaxHeaders = data[2] % 8;
    setup.Limits.MaxBodyLength = data[3] % 128;
    setup.Limits.MaxSkipLength = 2 * setup.Limits.MaxBodyLength + 16;
    at = 4;
  }
  if (at >= size) return 0;
  const size_t splits = data[at++] % 16;
  if (size - at < 2 * splits) return 0;
  const uint8_t* splitBytes = data + at;
  at += 2 * splits;
  const std::string_view stream(reinterpret_cast<const char*>(data + at), size - at);

  std::vector<size_t> cuts;
  for (size_t i = 0; i < splits; ++i) {
    cuts.push_back((splitBytes[2 * i] | size_t{splitBytes[2 * i + 1]} << 8) % (stream.size() + 1));
  }
  std::sort(cuts.begin(), cuts.end());
  std::vector<std::string_view> pieces;
  size_t from = 0;
  for (size_t cut : cuts) {
    pieces.push_back(stream.substr(from, cut - from));  // empty pieces are fed too
    from = cut;
  }
  pieces.push_back(stream.substr(from));

  const Outcome whole = run(setup, {stream});
  require(sameOutcome(whole, run(setup, pieces)), "split input decodes differently");
  if (stream.size() <= 1024) {
    std::vector<std::string_view> bytes;
    for (size_t i = 0; i < stream.size(); ++i) bytes.push_back(stream.substr(i, 1));
    require(sameOutcome(whole, run(setup, bytes)), "input fed byte by byte decodes differently");
  }

  for (size_t i = 0; i < whole.Frames.size(); ++i) {
    if (whole.Skipped[i] != 0) continue;
    checkRoundTrip(whole.Frames[i], setup.Handshake && i == 0 ? Version::V10 : setup.Ver);
  }
  return 0;
}
