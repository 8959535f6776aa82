// Incremental STOMP frame decoder: bytes in, whole frames out, in bounded memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "stomp/frame.h"

namespace stomp {

// Bounds on what one frame may take; going past any of them is a protocol error, so a peer
// sending garbage cannot make the decoder hold more than about one frame of these sizes.
struct DecoderLimits {
  size_t MaxLineLength = 64 * 1024;         // command or header line, without its end-of-line
  size_t MaxHeaders = 256;                  // header lines in one frame
  size_t MaxBodyLength = 32 * 1024 * 1024;  // body bytes, also the largest content-length taken
  // A MESSAGE body over MaxBodyLength is read past up to this length; a longer one is no
  // message a broker would send, so it is an error too.
  size_t MaxSkipLength = 256 * 1024 * 1024;
};

// Use: Feed bytes as they arrive (split anywhere), then call Next until it returns More before
// feeding again. Bare end-of-lines (LF or CR LF) between frames are heart-beats and are skipped.
// Lines end in LF or CR LF. A body runs for content-length bytes (and may hold NUL) or else up
// to the first NUL. A MESSAGE whose body is over MaxBodyLength (but not MaxSkipLength) is read
// past as its bytes arrive, never held, and comes out as Skipped; any other frame's oversize
// body is an error. Header
// names and values are unescaped by the version set, except in CONNECT, STOMP and CONNECTED frames;
// an undefined escape is a protocol error. After an error the decoder stays failed. The decoder
// never throws on any input.
class Decoder {
 public:
  enum class Result { Frame, Skipped, More, Error };

  Decoder() = default;
  explicit Decoder(DecoderLimits limits) : limits_(limits) {}

  // The version whose escaping applies to the frames still to come (1.0 until set).
  void SetVersion(Version v) { version_ = v; }
  Version GetVersion() const { return version_; }

  void Feed(std::string_view bytes);
  // Frame: *out holds the next frame. Skipped: *out holds a MESSAGE's command and headers with
  // an empty body, because its body (SkippedLength() bytes) was over the limit and was dropped.
  // More: the bytes so far end inside a frame (or between frames). Error: the stream is not
  // STOMP; Error() says why.
  Result Next(Frame* out);

  const std::string& Error() const { return error_; }
  // The length of the body dropped by the last Skipped result.
  size_t SkippedLength() const { return skipped_; }
  // Bytes fed but not yet taken out as frames.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  // SkipLength and SkipToNul read past an oversize MESSAGE body, with or without content-length.
  enum class State { Idle, Command, Headers, Body, SkipLength, SkipToNul };

  // Takes the next line into *line (end-of-line stripped); false when it is not complete yet or
  // on error (then error_ is set).
  bool takeLine(std::string_view* line);
  Result fail(std::string text);
  bool addHeader(std::string_view line);
  bool startBody();
  Result body(Frame* out);
  Result skip(Frame* out);
  Result yield(Frame* out, Result r);
  void compact();

  DecoderLimits limits_;
  Version version_ = Version::V10;
  State state_ = State::Idle;
  std::string buf_;
  size_t pos_ = 0;   // first byte not yet consumed
  size_t scan_ = 0;  // bytes after pos_ already searched for the end of the current line or body
  Frame cur_;
  bool hasLength_ = false;
  size_t length_ = 0;
  size_t skipped_ = 0;  // body bytes read past so far, in the Skip states
  std::string error_;
};

}  // namespace stomp
