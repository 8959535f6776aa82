// Incremental STOMP frame decoder: bytes in, whole frames out, in bounded memory.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "stomp/frame.h"

namespace stomp {

// Bounds on what one frame may take, so a peer sending garbage cannot make the decoder hold
// more than about one frame of these sizes. Going past one is a protocol error, except in a
// MESSAGE whose end can still be found: that one is read past and comes out as Skipped.
struct DecoderLimits {
  size_t MaxLineLength = 64 * 1024;         // command or header line, without its end-of-line
  size_t MaxHeaders = 256;                  // header lines in one frame
  size_t MaxBodyLength = 32 * 1024 * 1024;  // body bytes, also the largest content-length taken
  // What a MESSAGE past a limit may read past (over-long header lines, the header lines after
  // MaxHeaders, an oversize body) before its end is found; one that needs more is no message a
  // broker would send, so it is an error too.
  size_t MaxSkipLength = 256 * 1024 * 1024;
};

// The limit a Skipped MESSAGE passed: the first one, in the frame's order.
enum class Limit {
  None,
  Body,        // the body is over MaxBodyLength; it is dropped
  Headers,     // more than MaxHeaders header lines
  HeaderLine,  // a header line over MaxLineLength; that line is dropped
};

// The limit's name, as the service logs it and a dead-letter store would keep it: "too large",
// "too many headers", "header line too long" ("" for None).
const char* LimitName(Limit limit);

// Headers a MESSAGE still keeps after its first MaxHeaders (the first occurrence of each, when
// not kept already), so that its body's end is found and it can be routed and acknowledged.
// Each is one line of at most MaxLineLength, so what is kept stays bounded.
inline constexpr std::string_view kKeptPastHeaderLimit[] = {"content-length", "message-id", "ack",
                                                            "subscription", "destination"};

// Use: Feed bytes as they arrive (split anywhere), then call Next until it returns More before
// feeding again. Bare end-of-lines (LF or CR LF) between frames are heart-beats and are skipped.
// Lines end in LF or CR LF. A body runs for content-length bytes (and may hold NUL) or else up
// to the first NUL. Header names and values are unescaped by the version set, except in
// CONNECT, STOMP and CONNECTED frames; an undefined escape is a protocol error.
//
// A MESSAGE past a limit is read past as its bytes arrive, never held beyond one line, and
// comes out as Skipped: its command, the headers kept (the first MaxHeaders header lines but
// an over-long one, then those of kKeptPastHeaderLimit), and its body when that was within
// MaxBodyLength. An over-long line naming content-length is an error (no valid length is that
// long), and so is a MESSAGE that reads past more than MaxSkipLength. Any other frame past a
// limit is an error. After an error the decoder stays failed. It never throws on any input.
class Decoder {
 public:
  // What one call of Next found (see Next).
  enum class Step { Frame, Skipped, More, Error };

  Decoder() = default;
  explicit Decoder(DecoderLimits limits) : limits_(limits) {}

  // The version whose escaping applies to the frames still to come (1.0 until set).
  void SetVersion(Version v) { version_ = v; }

  void Feed(std::string_view bytes);
  // Frame: *out holds the next frame. Skipped: *out holds a MESSAGE that passed a limit
  // (SkippedLimit() says which), as far as it was kept. More: the bytes so far end inside a
  // frame (or between frames). Error: the stream is not STOMP; Error() says why.
  Step Next(Frame* out);

  const std::string& Error() const { return error_; }
  // Of the last Skipped result: the first limit it passed, and its size in that limit's unit
  // (Body: body bytes; Headers: the frame's header lines; HeaderLine: that line's bytes).
  Limit SkippedLimit() const { return passed_; }
  size_t SkippedSize() const { return passedSize_; }
  // The length of the body dropped by the last Skipped result (0 when the body was kept).
  size_t SkippedLength() const { return skipped_; }
  // Bytes fed but not yet taken out as frames.
  size_t Buffered() const { return buf_.size() - pos_; }

 private:
  // SkipLine reads past an over-long header line of a MESSAGE; SkipLength and SkipToNul read
  // past an oversize MESSAGE body, with or without content-length.
  enum class State { Idle, Command, Headers, SkipLine, Body, SkipLength, SkipToNul };
  enum class Line { Taken, More, TooLong };

  // Takes the next line into *line (end-of-line stripped). More: it is not complete yet.
  // TooLong: it is over MaxLineLength; nothing is consumed, and at least its first
  // MaxLineLength + 1 bytes are buffered.
  Line takeLine(std::string_view* line);
  Step fail(std::string text);
  // Marks the frame as past a limit; only the first one counts.
  void pass(Limit limit, size_t size);
  // Counts n more header bytes read past; false (failed) beyond MaxSkipLength.
  bool readPastHeaders(size_t n);
  bool addHeader(std::string_view line);
  bool startSkipLine();
  bool skipLine();
  bool startBody();
  Step body(Frame* out);
  Step skip(Frame* out);
  Step yield(Frame* out, Step r);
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
  // Of the frame being read: the first limit passed and its size, its header lines so far, the
  // header bytes read past, and the over-long line being read past.
  Limit passed_ = Limit::None;
  size_t passedSize_ = 0;
  size_t headerLines_ = 0;
  size_t headersPast_ = 0;
  size_t lineLength_ = 0;
  bool lineEndsInCr_ = false;
  bool sizingLine_ = false;  // the line being read past is the frame's first limit passed
  std::string error_;
};

}  // namespace stomp
