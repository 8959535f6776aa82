/*
 * Rebuilds STOMP frames from bytes split anywhere, using a state machine that can stop at any
 * point and resume after the next Feed. Next steps through command line, header lines and body,
 * and returns on a finished frame, a shortage of bytes or an error. Unread bytes lie in buf_ from
 * pos_ on; scan_ counts how many of them a search has already covered, so it must be 0 again
 * before another line or body is searched. The frame grows in cur_ until yield hands it over, and
 * once error_ is set Feed and Next do no further work.
 */
#include "stomp/decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/digits.h"

namespace stomp {

namespace {

// Undoes header escaping; false on an escape the version does not define.
bool unescape(std::string_view in, Version v, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      *out += c;
      continue;
    }
    // Steps on to the character after the backslash; a backslash that ends the text has none and
    // fails. The text a\cb comes out as a:b.
    if (++i == in.size()) return false;
    switch (in[i]) {
      case 'n':
        *out += '\n';
        break;
      case 'c':
        *out += ':';
        break;
      case '\\':
        *out += '\\';
        break;
      case 'r':
        if (v != Version::V12) return false;
        *out += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

bool parseLength(std::string_view text, size_t* out) {
  // Eighteen digits cannot overflow, and no frame is anywhere near that long.
  if (text.size() > 18) return false;
  auto value = dyb::ParseDigits(text, UINT64_MAX);
  if (!value) return false;
  *out = static_cast<size_t>(*value);
  return true;
}

bool keptPastHeaderLimit(std::string_view name) {
  for (std::string_view kept : kKeptPastHeaderLimit) {
    if (name == kept) return true;
  }
  return false;
}

}  // namespace

const char* LimitName(Limit limit) {
  switch (limit) {
    case Limit::Body:
      return "too large";
    case Limit::Headers:
      return "too many headers";
    case Limit::HeaderLine:
      return "header line too long";
    case Limit::None:
      break;
  }
  return "";
}

void Decoder::Feed(std::string_view bytes) {
  if (!error_.empty() || bytes.empty()) return;
  compact();
  buf_.append(bytes);
}

void Decoder::compact() {
  // Dropping consumed bytes costs a copy of the rest, so only do it once they are the larger part.
  if (pos_ == 0) return;
  // Runs from Feed only, so views into buf_ stay valid during Next. With 5000 of 9000 bytes
  // consumed the other 4000 are moved down; with 5000 of 20000 nothing moves yet. scan_ counts
  // from pos_, so it needs no change.
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= 4096 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

Decoder::Step Decoder::fail(std::string text) {
  // The prefix keeps error_ non-empty, which is what marks the decoder as failed. The buffer is
  // emptied here, so a line taken from it must not be used after this call.
  error_ = "invalid frame: " + std::move(text);
  buf_.clear();
  buf_.shrink_to_fit();
  pos_ = scan_ = 0;
  cur_ = Frame{};
  return Step::Error;
}

Decoder::Line Decoder::takeLine(std::string_view* line) {
  size_t avail = buf_.size() - pos_;
  const char* start = buf_.data() + pos_;
  // Starts where the last search stopped, so a line arriving in many small pieces is not searched
  // again from its start.
  const void* eol = scan_ < avail ? std::memchr(start + scan_, '\n', avail - scan_) : nullptr;
  if (!eol) {
    scan_ = avail;
    // The extra byte leaves room for a CR whose LF has not arrived: with a limit of 10, 11 bytes
    // may still be a legal line, 12 cannot.
    return avail > limits_.MaxLineLength + 1 ? Line::TooLong : Line::More;
  }
  size_t len = static_cast<const char*>(eol) - start;
  // Keeps the length with the CR, so that pos_ moves past both end-of-line bytes although the line
  // is returned without them.
  size_t end = len;
  if (len > 0 && start[len - 1] == '\r') --len;
  if (len > limits_.MaxLineLength) return Line::TooLong;
  pos_ += end + 1;
  scan_ = 0;
  *line = std::string_view(start, len);
  return Line::Taken;
}

void Decoder::pass(Limit limit, size_t size) {
  if (passed_ != Limit::None) return;
  passed_ = limit;
  passedSize_ = size;
}

bool Decoder::readPastHeaders(size_t n) {
  // Written as a subtraction so that a huge n cannot overflow. It cannot wrap either, because
  // headersPast_ starts at 0 and grows only after this check.
  if (n > limits_.MaxSkipLength - headersPast_) {
    fail("headers too large");
    return false;
  }
  headersPast_ += n;
  return true;
}

bool Decoder::addHeader(std::string_view line) {
  ++headerLines_;
  const bool pastLimit = headerLines_ > limits_.MaxHeaders;
  if (pastLimit && cur_.Command != "MESSAGE") {
    fail("too many headers");
    return false;
  }
  if (line.find('\0') != std::string_view::npos) {
    fail("NUL byte in a header");
    return false;
  }
  // The first colon splits the line, so a:b:c gives the name a and the value b:c. Splitting comes
  // before unescaping, or a \c in the name would be taken for the separator.
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    fail("header line without a colon");
    return false;
  }
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  Header h;
  if (HeadersEscaped(cur_.Command, version_)) {
    if (!unescape(name, version_, &h.Name) || !unescape(value, version_, &h.Value)) {
      fail("undefined escape sequence in a header");
      return false;
    }
  } else {
    h.Name = name;
    h.Value = value;
  }
  if (pastLimit) {
    // A MESSAGE goes on past the limit, keeping only what finding its end, routing it and
    // acknowledging it need.
    pass(Limit::Headers, 0);
    // The line's LF is counted too, so even a flood of very short lines uses up the allowance.
    if (!readPastHeaders(line.size() + 1)) return false;
    if (!keptPastHeaderLimit(h.Name) || cur_.Get(h.Name) != nullptr) return true;
  }
  cur_.Headers.push_back(std::move(h));
  return true;
}

// Only a MESSAGE reads past an over-long header line; in any other frame, or as the command,
// it is an error.
bool Decoder::startSkipLine() {
  if (cur_.Command != "MESSAGE") {
    fail("line too long");
    return false;
  }
  // At least MaxLineLength + 1 bytes of the line are buffered, so whether its name is
  // content-length does not depend on how the bytes were split.
  std::string_view head(buf_.data() + pos_, limits_.MaxLineLength + 1);
  size_t colon = head.find(':');
  if (colon != std::string_view::npos && head.substr(0, colon) == "content-length") {
    // Dropping this line like another over-long one would leave the body to be ended by its first
    // NUL, which may lie inside it.
    fail("invalid content-length");
    return false;
  }
  ++headerLines_;
  // Must be read before pass, which sets passed_ and would make this false every time.
  sizingLine_ = passed_ == Limit::None;
  pass(Limit::HeaderLine, 0);
  lineLength_ = 0;
  lineEndsInCr_ = false;
  // takeLine may have left scan_ at the end of the buffer; the header line after this one has to
  // be searched from its start.
  scan_ = 0;
  state_ = State::SkipLine;
  return true;
}

// Reads past the over-long line up to its LF; false on error or when more bytes are needed
// (then error_ is empty).
bool Decoder::skipLine() {
  size_t avail = buf_.size() - pos_;
  const char* start = buf_.data() + pos_;
  const void* eol = std::memchr(start, '\n', avail);
  size_t take = eol ? static_cast<size_t>(static_cast<const char*>(eol) - start) : avail;
  if (!readPastHeaders(take)) return false;
  // Remembered between calls because CR and LF may arrive apart: if the LF comes first in the next
  // piece, take is 0 and the flag from the piece before still holds.
  if (take > 0) lineEndsInCr_ = start[take - 1] == '\r';
  lineLength_ += take;
  pos_ += take;
  if (!eol) return false;
  ++pos_;
  if (sizingLine_) passedSize_ = lineLength_ - (lineEndsInCr_ ? 1 : 0);
  state_ = State::Headers;
  return true;
}

// Only a MESSAGE is read past when too large: the connection can drop one message and go on,
// while any other frame would be read wrong without its body.
bool Decoder::startBody() {
  hasLength_ = false;
  skipped_ = 0;
  state_ = State::Body;
  // The count is final only at the blank line, so pass was given 0 earlier. With a limit of 256, a
  // MESSAGE of 300 header lines reports 300.
  if (passed_ == Limit::Headers) passedSize_ = headerLines_;
  if (const std::string* text = cur_.Get("content-length")) {
    if (!parseLength(*text, &length_)) {
      fail("invalid content-length");
      return false;
    }
    hasLength_ = true;
    if (length_ > limits_.MaxBodyLength) {
      // Decided from the announced length, before the body is read; header bytes already read past
      // reduce what the body may use.
      if (cur_.Command != "MESSAGE" || length_ > limits_.MaxSkipLength - headersPast_) {
        fail("body too large");
        return false;
      }
      state_ = State::SkipLength;
    }
  }
  return true;
}

Decoder::Step Decoder::yield(Frame* out, Step r) {
  // passed_, passedSize_ and skipped_ are left alone, since the caller reads them after a Skipped
  // result. Idle clears them when the next frame begins.
  scan_ = 0;
  state_ = State::Idle;
  *out = std::move(cur_);
  cur_ = Frame{};
  return r;
}

Decoder::Step Decoder::body(Frame* out) {
  size_t avail = buf_.size() - pos_;
  const char* start = buf_.data() + pos_;
  size_t len;
  if (hasLength_) {
    // The NUL must be there as well: a content-length of 5 needs 6 bytes, and an empty body needs
    // 1.
    if (avail <= length_) return Step::More;
    if (start[length_] != '\0') {
      return fail("body of content-length " + std::to_string(length_) + " not followed by NUL");
    }
    len = length_;
  } else {
    const void* nul = scan_ < avail ? std::memchr(start + scan_, '\0', avail - scan_) : nullptr;
    // Without a NUL this is the body so far, so an oversize body is noticed before its end
    // arrives.
    len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : avail;
    if (len > limits_.MaxBodyLength) {
      if (cur_.Command != "MESSAGE") return fail("body too large");
      state_ = State::SkipToNul;
      // Nothing of the body has been consumed yet, so skip counts it from its first byte.
      return skip(out);
    }
    if (!nul) {
      scan_ = avail;
      return Step::More;
    }
  }
  cur_.Body.assign(start, len);
  pos_ += len + 1;
  return yield(out, passed_ == Limit::None ? Step::Frame : Step::Skipped);
}

Decoder::Step Decoder::skip(Frame* out) {
  size_t avail = buf_.size() - pos_;
  const char* start = buf_.data() + pos_;
  if (state_ == State::SkipLength) {
    size_t take = std::min(avail, length_ - skipped_);
    skipped_ += take;
    pos_ += take;
    // When take equals avail the buffer is used up and the NUL is still to come. The next call
    // then takes 0 bytes and goes straight to checking it.
    if (skipped_ < length_ || take == avail) return Step::More;
    if (buf_[pos_] != '\0') {
      return fail("body of content-length " + std::to_string(length_) + " not followed by NUL");
    }
  } else {
    const void* nul = std::memchr(start, '\0', avail);
    size_t take = nul ? static_cast<size_t>(static_cast<const char*>(nul) - start) : avail;
    if (take > limits_.MaxSkipLength - headersPast_ - skipped_) return fail("body too large");
    skipped_ += take;
    pos_ += take;
    if (!nul) return Step::More;
  }
  ++pos_;  // the NUL
  // Has no effect when the headers passed a limit first; that one stays the reported limit, and
  // skipped_ still gives the dropped length.
  pass(Limit::Body, skipped_);
  return yield(out, Step::Skipped);
}

Decoder::Step Decoder::Next(Frame* out) {
  if (!error_.empty()) return Step::Error;
  for (;;) {
    switch (state_) {
      case State::Idle: {
        // Heart-beats: bare LF or CR LF between frames.
        while (pos_ < buf_.size()) {
          if (buf_[pos_] == '\n') {
            ++pos_;
          } else if (buf_[pos_] == '\r') {
            // A CR at the end of the buffer may be half of a CR LF, so it stays unconsumed until
            // the next byte shows which.
            if (pos_ + 1 == buf_.size()) return Step::More;
            if (buf_[pos_ + 1] != '\n') break;
            pos_ += 2;
          } else {
            break;
          }
        }
        if (pos_ == buf_.size()) return Step::More;
        // Refuse garbage at its first byte rather than at the end of its first "line".
        if (!ValidCommand(std::string_view(buf_).substr(pos_, 1))) {
          return fail("invalid command line");
        }
        cur_ = Frame{};
        scan_ = 0;
        passed_ = Limit::None;
        passedSize_ = headerLines_ = headersPast_ = 0;
        skipped_ = 0;
        state_ = State::Command;
        break;
      }
      case State::Command: {
        std::string_view line;
        Line got = takeLine(&line);
        if (got == Line::More) return Step::More;
        if (got == Line::TooLong) return fail("line too long");
        if (line.empty()) return fail("empty command");
        if (!ValidCommand(line)) return fail("invalid command line");
        cur_.Command = line;
        state_ = State::Headers;
        break;
      }
      case State::Headers: {
        std::string_view line;
        Line got = takeLine(&line);
        if (got == Line::More) return Step::More;
        if (got == Line::TooLong) {
          if (!startSkipLine()) return Step::Error;
          break;
        }
        if (!line.empty()) {
          if (!addHeader(line)) return Step::Error;
          break;
        }
        if (!startBody()) return Step::Error;
        break;
      }
      case State::SkipLine:
        // skipLine returns false both for an error and for missing bytes; only error_ tells them
        // apart.
        if (!skipLine()) return error_.empty() ? Step::More : Step::Error;
        break;
      case State::Body:
        return body(out);
      case State::SkipLength:
      case State::SkipToNul:
        return skip(out);
    }
  }
}

}  // namespace stomp
