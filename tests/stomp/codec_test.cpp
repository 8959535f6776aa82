// Frame encoding and the incremental decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "stomp/decoder.h"
#include "stomp/frame.h"

using stomp::Decoder;
using stomp::DecoderLimits;
using stomp::Frame;
using stomp::Limit;
using stomp::Version;

namespace {

using namespace std::string_literals;

// Checks that frames are encoded to the exact bytes each STOMP version asks for, and that the
// incremental decoder turns bytes back into the same frames wherever the input is cut. Decoding
// tests mostly go through decodePieces, which feeds one piece, drains the decoder until it wants
// more or fails, and records the outcome here; decode is the same with a single piece, and
// sameDecoded compares two outcomes. Tables set literal input against expected frames, limits and
// error texts, and random streams cover what the tables leave out. A MESSAGE past a limit is read
// past and reported, while other frames past one end in an error.
struct Decoded {
  std::vector<Frame> Frames;
  std::vector<size_t> Skipped;  // per frame: the length of its dropped body, or 0
  // per frame: the first limit it passed (None for a whole frame) and that limit's size
  std::vector<std::pair<Limit, size_t>> Passed;
  std::string Error;        // "" when the input ended cleanly (possibly inside a frame)
  size_t MostBuffered = 0;  // the most bytes held between feeds
};

// Feeds the pieces one by one, draining frames after each, as the connection's reader does.
Decoded decodePieces(const std::vector<std::string>& pieces, Version v = Version::V12,
                     DecoderLimits limits = {}) {
  Decoder d(limits);
  // Set before the first Feed, because the version decides which header escapes are undone.
  d.SetVersion(v);
  Decoded out;
  for (const std::string& piece : pieces) {
    d.Feed(piece);
    Frame f;
    Decoder::Step r;
    // One piece may complete several frames or none, so Next is called until it asks for more
    // input or fails.
    while ((r = d.Next(&f)) == Decoder::Step::Frame || r == Decoder::Step::Skipped) {
      out.Frames.push_back(f);
      bool skipped = r == Decoder::Step::Skipped;
      // These getters describe the frame just returned, so they are read before the next call of
      // Next. The length stays 0 when a header limit was passed but the body was kept.
      out.Skipped.push_back(skipped ? d.SkippedLength() : 0);
      out.Passed.emplace_back(skipped ? d.SkippedLimit() : Limit::None,
                              skipped ? d.SkippedSize() : 0);
    }
    if (r == Decoder::Step::Error) {
      out.Error = d.Error();
      // An error is final, so the remaining pieces are not fed.
      break;
    }
    // Measured after draining, so it counts what the decoder has to carry over to the next piece
    // and not the piece itself.
    out.MostBuffered = std::max(out.MostBuffered, d.Buffered());
  }
  return out;
}

Decoded decode(const std::string& bytes, Version v = Version::V12, DecoderLimits limits = {}) {
  return decodePieces({bytes}, v, limits);
}

// MostBuffered is left out, since it depends on how the input was cut; frames, skipped lengths,
// passed limits and the error text must not.
bool sameDecoded(const Decoded& a, const Decoded& b) {
  if (a.Error != b.Error || a.Frames.size() != b.Frames.size() || a.Skipped != b.Skipped ||
      a.Passed != b.Passed) {
    return false;
  }
  for (size_t i = 0; i < a.Frames.size(); ++i) {
    if (a.Frames[i] != b.Frames[i]) return false;
  }
  return true;
}

Frame frame(std::string command, std::vector<stomp::Header> headers, std::string body = "") {
  return Frame{std::move(command), std::move(headers), std::move(body)};
}

TEST(StompEncode, EscapesHeadersByVersion) {
  // One header holding every special character, in each version and in a handshake frame.
  const std::string tricky = "a:b\nc\\d\re";
  struct Case {
    const char* Name;
    Frame F;
    Version V;
    std::string Want;
  };
  // The expected bytes include the NUL that closes a frame, so they are std::string literals with
  // the s suffix; a plain literal would be cut at its first NUL.
  const std::vector<Case> cases = {
      {"1.0 writes as is", frame("SEND", {{"k", tricky}}, "x"), Version::V10,
       "SEND\nk:a:b\nc\\d\re\n\nx\0"s},
      {"1.1 escapes colon, LF, backslash", frame("SEND", {{"k", tricky}}, "x"), Version::V11,
       "SEND\nk:a\\cb\\nc\\\\d\re\n\nx\0"s},
      {"1.2 also escapes CR", frame("SEND", {{"k", tricky}}, "x"), Version::V12,
       "SEND\nk:a\\cb\\nc\\\\d\\re\n\nx\0"s},
      {"names are escaped too", frame("SEND", {{"a:b", "v"}}), Version::V12,
       "SEND\na\\cb:v\n\n\0"s},
      {"CONNECT is never escaped", frame("CONNECT", {{"passcode", "p:w\\"}}), Version::V12,
       "CONNECT\npasscode:p:w\\\n\n\0"s},
      {"CONNECTED is never escaped", frame("CONNECTED", {{"session", "a:b\\c"}}), Version::V12,
       "CONNECTED\nsession:a:b\\c\n\n\0"s},
      {"body with NUL kept whole", frame("SEND", {{"content-length", "3"}}, "a\0b"s), Version::V12,
       "SEND\ncontent-length:3\n\na\0b\0"s},
  };
  for (const Case& c : cases) {
    // Encode does not refuse anything here. In the 1.0 case the raw LF splits the value over two
    // lines, which a reader would not take as one header; finding that out beforehand is the job
    // of CheckEncodable.
    EXPECT_EQ(stomp::Encode(c.F, c.V), c.Want) << c.Name;
  }
}

TEST(StompEncode, ChecksWhatAVersionCannotCarry) {
  struct Case {
    Frame F;
    Version V;
    bool Ok;
  };
  // A character is refused where the version has no escape for it: LF and a colon in a name under
  // 1.0, CR before 1.2, NUL in any. CONNECT is never escaped, so "pw\nevil:1" would turn into a
  // second header, while a colon in its value is harmless because a line is split at the first
  // one. A body with a NUL needs a content-length that matches: "a\0b" is 3 bytes, so 3 passes,
  // and 2 or no length at all fails.
  const std::vector<Case> cases = {
      {frame("SEND", {{"k", "a\nb"}}), Version::V11, true},
      {frame("SEND", {{"k", "a\nb"}}), Version::V10, false},
      {frame("SEND", {{"k", "a\rb"}}), Version::V12, true},
      {frame("SEND", {{"k", "a\rb"}}), Version::V11, false},
      {frame("SEND", {{"a:b", "v"}}), Version::V10, false},
      {frame("SEND", {{"k", "a\0b"s}}), Version::V12, false},
      {frame("CONNECT", {{"passcode", "pw\nevil:1"}}), Version::V12, false},
      {frame("CONNECT", {{"passcode", "p:w"}}), Version::V12, true},
      {frame("SEND", {}, "a\0b"s), Version::V12, false},
      {frame("SEND", {{"content-length", "3"}}, "a\0b"s), Version::V12, true},
      {frame("SEND", {{"content-length", "2"}}, "a\0b"s), Version::V12, false},
      {frame("send", {}), Version::V12, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    auto checked = stomp::CheckEncodable(cases[i].F, cases[i].V);
    EXPECT_EQ(checked.Ok(), cases[i].Ok) << "case " << i << ": " << checked.Error();
  }
  // The reason names the header but never shows its value (it may be a password).
  auto refused = stomp::CheckEncodable(frame("CONNECT", {{"passcode", "s3cret\n"}}), Version::V12);
  // Besides checking the refusal, this keeps the test from reading a reason that is not there.
  ASSERT_FALSE(refused);
  const std::string& why = refused.Error();
  EXPECT_NE(why.find("passcode"), std::string::npos) << why;
  EXPECT_EQ(why.find("s3cret"), std::string::npos) << why;
}

TEST(StompDecode, Table) {
  struct Case {
    const char* Name;
    std::string In;
    Version V;
    std::vector<Frame> Want;
    // Set for input that must end in an error. Want still lists the frames completed before it, as
    // in the stray NUL case, where A is delivered first.
    bool Error = false;
  };
  // A header is split at its first colon, so " a:b " stays whole, spaces included. With
  // content-length 5 the body "a\0b\0c" is taken by count and the sixth byte has to be the closing
  // NUL; without a length the first NUL ends the body. Escapes depend on the version: "\r" is
  // undone in 1.2, an error in 1.1 and plain text in 1.0, and CONNECTED is left alone in every
  // version. Line ends between frames are heart-beats and give no frame.
  const std::vector<Case> cases = {
      {"plain frame",
       "MESSAGE\ndestination:/q\n\nhello\0"s,
       Version::V12,
       {frame("MESSAGE", {{"destination", "/q"}}, "hello")}},
      {"CR LF line ends",
       "MESSAGE\r\ndestination:/q\r\n\r\nhello\0"s,
       Version::V12,
       {frame("MESSAGE", {{"destination", "/q"}}, "hello")}},
      {"heart-beats around and between frames",
       "\n\r\n\nA\n\n\0\n\r\nB\n\n\0\n"s,
       Version::V12,
       {frame("A", {}), frame("B", {})}},
      {"content-length body may hold NUL",
       "MESSAGE\ncontent-length:5\n\na\0b\0c\0"s,
       Version::V12,
       {frame("MESSAGE", {{"content-length", "5"}}, "a\0b\0c"s)}},
      {"empty body with content-length 0",
       "A\ncontent-length:0\n\n\0"s,
       Version::V12,
       {frame("A", {{"content-length", "0"}})}},
      {"no content-length: body ends at first NUL",
       "A\n\nab\0B\n\n\0"s,
       Version::V12,
       {frame("A", {}, "ab"), frame("B", {})}},
      {"value keeps colons and spaces",
       "A\nk: a:b \n\n\0"s,
       Version::V10,
       {frame("A", {{"k", " a:b "}})}},
      {"empty name and value", "A\n:\n\n\0"s, Version::V12, {frame("A", {{"", ""}})}},
      {"repeated header keeps both",
       "A\nk:1\nk:2\n\n\0"s,
       Version::V12,
       {frame("A", {{"k", "1"}, {"k", "2"}})}},
      {"1.0 leaves backslashes",
       "A\nk:a\\nb\\c\\r\\t\n\n\0"s,
       Version::V10,
       {frame("A", {{"k", "a\\nb\\c\\r\\t"}})}},
      {"1.1 unescapes LF colon backslash",
       "A\nk\\c:a\\nb\\cc\\\\d\n\n\0"s,
       Version::V11,
       {frame("A", {{"k:", "a\nb:c\\d"}})}},
      {"1.1 has no \\r", "A\nk:a\\rb\n\n\0"s, Version::V11, {}, true},
      {"1.2 unescapes CR", "A\nk:a\\rb\\n\n\n\0"s, Version::V12, {frame("A", {{"k", "a\rb\n"}})}},
      {"undefined escape", "A\nk:a\\tb\n\n\0"s, Version::V12, {}, true},
      {"undefined escape in a name", "A\n\\x:v\n\n\0"s, Version::V11, {}, true},
      {"trailing backslash", "A\nk:a\\\n\n\0"s, Version::V12, {}, true},
      {"CONNECTED is not unescaped",
       "CONNECTED\nsession:a\\tb\\c\n\n\0"s,
       Version::V12,
       {frame("CONNECTED", {{"session", "a\\tb\\c"}})}},
      {"header without colon", "A\nnocolon\n\n\0"s, Version::V12, {}, true},
      {"NUL in a header", "A\nk:a\0b\n\n\0"s, Version::V12, {}, true},
      {"lower-case command", "message\n\n\0"s, Version::V12, {}, true},
      {"stray NUL between frames", "A\n\n\0\0"s, Version::V12, {frame("A", {})}, true},
      {"content-length not followed by NUL",
       "A\ncontent-length:1\n\nab\0"s,
       Version::V12,
       {},
       true},
      {"content-length not a number", "A\ncontent-length:x\n\n\0"s, Version::V12, {}, true},
      {"negative content-length", "A\ncontent-length:-1\n\n\0"s, Version::V12, {}, true},
      {"first content-length counts",
       "A\ncontent-length:1\ncontent-length:9\n\nx\0"s,
       Version::V12,
       {frame("A", {{"content-length", "1"}, {"content-length", "9"}}, "x")}},
  };
  for (const Case& c : cases) {
    Decoded got = decode(c.In, c.V);
    EXPECT_EQ(!got.Error.empty(), c.Error) << c.Name << ": " << got.Error;
    // Has to stop the test on a mismatch, because the loop below indexes both lists by the
    // expected count.
    ASSERT_EQ(got.Frames.size(), c.Want.size()) << c.Name;
    for (size_t i = 0; i < c.Want.size(); ++i) {
      EXPECT_TRUE(got.Frames[i] == c.Want[i]) << c.Name << ", frame " << i;
    }
  }
}

TEST(StompDecode, GetTakesFirstOccurrence) {
  Decoded got = decode("A\nk:1\nk:2\n\n\0"s);
  ASSERT_EQ(got.Frames.size(), 1u);
  // Get returns a pointer that is null for a missing header, so it is checked before it is
  // dereferenced.
  ASSERT_NE(got.Frames[0].Get("k"), nullptr);
  EXPECT_EQ(*got.Frames[0].Get("k"), "1");
  EXPECT_EQ(got.Frames[0].Get("missing"), nullptr);
}

// A stream with a bit of everything, ActiveMQ's trailing newlines included.
const std::string kMixedStream =
    "\nCONNECTED\r\nversion:1.2\r\nheart-beat:0,0\r\n\r\n\0\n"
    "MESSAGE\nsubscription:1\nk:a\\cb\\nc\\\\\\r\ncontent-length:7\n\n{\0\"a\"\0}\0\n"
    "\r\n\n"
    "MESSAGE\r\nsubscription:1\r\n\r\nplain body\0\n"
    "RECEIPT\nreceipt-id:2\n\n\0\n"s;

TEST(StompDecode, SameFramesWhereverTheBytesAreSplit) {
  // The reference result, decoded in one piece; the checks on it show that it is right before the
  // split versions are compared with it.
  Decoded whole = decode(kMixedStream);
  ASSERT_TRUE(whole.Error.empty()) << whole.Error;
  ASSERT_EQ(whole.Frames.size(), 4u);
  EXPECT_EQ(*whole.Frames[1].Get("k"), "a:b\nc\\\r");
  // Seven bytes, as its content-length says, with two NULs that must not end the body.
  EXPECT_EQ(whole.Frames[1].Body, "{\0\"a\"\0}"s);
  EXPECT_EQ(whole.Frames[2].Body, "plain body");

  // Both ends are included, so an empty piece is fed as well, first at cut 0 and last at the full
  // length.
  for (size_t cut = 0; cut <= kMixedStream.size(); ++cut) {
    Decoded two = decodePieces({kMixedStream.substr(0, cut), kMixedStream.substr(cut)});
    EXPECT_TRUE(sameDecoded(two, whole)) << "split at " << cut;
  }
  // One byte to a piece separates every pair the decoder has to remember across feeds, such as CR
  // and LF or a backslash and its letter.
  std::vector<std::string> bytes;
  for (char c : kMixedStream) bytes.emplace_back(1, c);
  EXPECT_TRUE(sameDecoded(decodePieces(bytes), whole)) << "byte by byte";
}

TEST(StompDecode, RandomInputNeverCrashesAndIgnoresSplitPoints) {
  // Mutations of a valid stream plus pure noise; whatever the decoder makes of a stream, it
  // must make the same of it however the stream is cut up.
  std::mt19937 rng(20240601);
  // Mostly bytes that mean something to the decoder, so that an edit tends to hit line ends,
  // escapes, colons or lengths. It contains a NUL, hence the s suffix.
  const std::string alphabet = "\n\r\0:\\cnrAZ-0123456789 content-length"s;
  // In order: the longest line, the number of header lines and the longest body. Limits this low
  // are within reach of short inputs.
  DecoderLimits small{64, 8, 256};
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    // One round in three is pure noise of up to 199 bytes; the others edit the valid stream.
    if (round % 3 == 0) {
      size_t n = rng() % 200;
      for (size_t i = 0; i < n; ++i) in += static_cast<char>(rng() % 256);
    } else {
      in = kMixedStream;
      int edits = 1 + static_cast<int>(rng() % 6);
      for (int e = 0; e < edits; ++e) {
        // May equal the size, which is a valid place to insert but not to erase or overwrite, so
        // those two check it first.
        size_t at = rng() % (in.size() + 1);
        switch (rng() % 3) {
          case 0:
            in.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
          case 1:
            if (at < in.size()) in.erase(at, 1);
            break;
          default:
            if (at < in.size()) in[at] = alphabet[rng() % alphabet.size()];
        }
      }
    }
    Version v = static_cast<Version>(rng() % 3);
    // Alternates by twos while the kind of input goes by threes, so over six rounds noise and
    // edited streams both meet both sets of limits.
    DecoderLimits limits = round % 2 ? small : DecoderLimits{};
    Decoded whole = decode(in, v, limits);
    std::vector<std::string> pieces;
    for (size_t pos = 0; pos < in.size();) {
      // Pieces of 1 to 17 bytes; substr shortens the last one when it would run past the end.
      size_t len = 1 + rng() % 17;
      pieces.push_back(in.substr(pos, len));
      pos += len;
    }
    ASSERT_TRUE(sameDecoded(decodePieces(pieces, v, limits), whole)) << "round " << round;
  }
}

TEST(StompDecode, LimitsBoundMemory) {
  // Lines of 40 bytes, 3 header lines and bodies of 100 bytes. The frames below are called "A" and
  // not MESSAGE, so going over any of these is an error and nothing is read past.
  DecoderLimits limits{40, 3, 100};
  struct Case {
    const char* Name;
    std::string In;
    bool Error;
  };
  // The colon counts towards a line but its line end does not: 39 letters and a colon make exactly
  // 40, with or without a CR, and 40 letters make 41. Unterminated input has to fail as soon as it
  // is over the limit, without waiting for an end that may never come. The huge content-length
  // does not fit in 64 bits, so it must not wrap round to a small number.
  const std::vector<Case> cases = {
      {"line at the limit", "A\n" + std::string(39, 'k') + ":\n\n\0"s, false},
      {"line at the limit with CR", "A\r\n" + std::string(39, 'k') + ":\r\n\r\n\0"s, false},
      {"line over the limit", "A\n" + std::string(40, 'k') + ":\n\n\0"s, true},
      {"unterminated long line", std::string(1000, 'A'), true},
      {"headers at the limit", "A\na:\nb:\nc:\n\n\0"s, false},
      {"too many headers", "A\na:\nb:\nc:\nd:\n\n\0"s, true},
      {"body at the limit", "A\n\n" + std::string(100, 'x') + "\0"s, false},
      {"body over the limit", "A\n\n" + std::string(101, 'x') + "\0"s, true},
      {"unterminated body", "A\n\n" + std::string(1000, 'x'), true},
      {"content-length at the limit", "A\ncontent-length:100\n\n" + std::string(100, 'x') + "\0"s,
       false},
      {"content-length over the limit", "A\ncontent-length:101\n\n", true},
      {"huge content-length", "A\ncontent-length:99999999999999999999\n\n", true},
  };
  for (const Case& c : cases) {
    Decoded got = decode(c.In, Version::V12, limits);
    EXPECT_EQ(!got.Error.empty(), c.Error) << c.Name << ": " << got.Error;
    // Failing cases are judged by the error alone; the others must also give their one frame.
    if (!c.Error) {
      EXPECT_EQ(got.Frames.size(), 1u) << c.Name;
    }
  }
}

TEST(StompDecode, OversizeMessageBodiesAreReadPast) {
  // The fourth number is the skip limit: a MESSAGE body over 100 bytes is dropped and read past up
  // to 200, and beyond that the stream fails.
  DecoderLimits limits{40, 3, 100, 200};
  // A frame put behind the dropped one. It decodes only if the decoder found the exact end of the
  // body it was throwing away.
  const std::string next = "RECEIPT\nreceipt-id:2\n\n\0"s;
  const Frame receipt = frame("RECEIPT", {{"receipt-id", "2"}});
  const std::string big(101, 'x');
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    std::vector<Frame> Want;
    // One entry for each expected frame, so the receipt behind a dropped body adds a 0.
    std::vector<size_t> Skipped;
    std::string Error = "";
  };
  // Without a content-length the dropped bytes are counted as they come: 90 + 90 + 1 gives 181.
  // The skip limit is inclusive, so 150 + 50 = 200 passes and 150 + 51 = 201 fails. An announced
  // length of 201 fails on the headers alone, before any body has arrived. Dropping a body does
  // not relax the check of its end: the byte after the 101 announced ones must still be NUL.
  const std::vector<Case> cases = {
      {"content-length over the limit",
       {"MESSAGE\nmessage-id:7\ncontent-length:101\n\n" + big + "\0"s + next},
       {frame("MESSAGE", {{"message-id", "7"}, {"content-length", "101"}}), receipt},
       {101, 0}},
      {"no content-length, NUL past the limit",
       {"MESSAGE\nmessage-id:7\n\n" + big + "\0"s + next},
       {frame("MESSAGE", {{"message-id", "7"}}), receipt},
       {101, 0}},
      {"split anywhere, NUL in a piece of its own",
       {"MESSAGE\ncontent-length:101\n\n", std::string(60, 'x'), std::string(41, 'x'), "\0"s, next},
       {frame("MESSAGE", {{"content-length", "101"}}), receipt},
       {101, 0}},
      {"no content-length, fed in pieces",
       {"MESSAGE\n\n", std::string(90, 'x'), std::string(90, 'x'), "x\0"s + next},
       {frame("MESSAGE", {}), receipt},
       {181, 0}},
      {"a body at the limit is kept",
       {"MESSAGE\n\n" + std::string(100, 'x') + "\0"s},
       {frame("MESSAGE", {}, std::string(100, 'x'))},
       {0}},
      {"content-length over the limit not followed by NUL",
       {"MESSAGE\ncontent-length:101\n\n" + big + "y"},
       {},
       {},
       "invalid frame: body of content-length 101 not followed by NUL"},
      {"content-length over the skip limit",
       {"MESSAGE\ncontent-length:201\n\n"},
       {},
       {},
       "invalid frame: body too large"},
      {"no content-length, past the skip limit",
       {"MESSAGE\n\n", std::string(150, 'x'), std::string(51, 'x')},
       {},
       {},
       "invalid frame: body too large"},
      {"no content-length, NUL right at the skip limit",
       {"MESSAGE\n\n", std::string(150, 'x'), std::string(50, 'x') + "\0"s + next},
       {frame("MESSAGE", {}), receipt},
       {200, 0}},
      {"any other frame's oversize body still fails",
       {"ERROR\ncontent-length:101\n\n"},
       {},
       {},
       "invalid frame: body too large"},
  };
  for (const Case& c : cases) {
    Decoded got = decodePieces(c.Pieces, Version::V12, limits);
    EXPECT_EQ(got.Error, c.Error) << c.Name;
    EXPECT_EQ(got.Skipped, c.Skipped) << c.Name;
    ASSERT_EQ(got.Frames.size(), c.Want.size()) << c.Name;
    for (size_t i = 0; i < c.Want.size(); ++i) {
      EXPECT_TRUE(got.Frames[i] == c.Want[i]) << c.Name << ", frame " << i;
    }
  }

  // A body far past the limit, fed as a socket delivers it, is never held.
  std::vector<std::string> pieces = {"MESSAGE\ncontent-length:1048576\n\n"};
  // 256 pieces of 4096 bytes make up the announced 1048576.
  for (int i = 0; i < 256; ++i) pieces.push_back(std::string(4096, 'x'));
  pieces.push_back("\0"s + next);
  // The skip limit is left at its default here, because 200 would refuse a body of this size.
  Decoded got = decodePieces(pieces, Version::V12, DecoderLimits{40, 3, 100});
  EXPECT_EQ(got.Error, "");
  EXPECT_EQ(got.Skipped, (std::vector<size_t>{1048576, 0}));
  // Between feeds the decoder may hold no more than one permitted body, although a piece alone is
  // 4096 bytes.
  EXPECT_LE(got.MostBuffered, 100u);
}

TEST(StompDecode, MessagesPastAHeaderLimitAreReadPastAndKeepWhatTheyCan) {
  // The same four limits as in the body test: 40 bytes a line, 3 header lines, 100 bytes of body,
  // and 200 bytes that may be read past.
  DecoderLimits limits{40, 3, 100, 200};
  const std::string next = "RECEIPT\nreceipt-id:2\n\n\0"s;
  const Frame receipt = frame("RECEIPT", {{"receipt-id", "2"}});
  const std::string longLine = "k:" + std::string(50, 'v');  // 52 bytes
  struct Case {
    const char* Name;
    std::vector<std::string> Pieces;
    std::vector<Frame> Want;
    // For Headers the size is the number of header lines in the whole frame, dropped ones
    // included; for HeaderLine it is the length in bytes of the over-long line.
    std::vector<std::pair<Limit, size_t>> Passed;
    std::vector<size_t> Skipped = {};  // dropped body lengths; empty: none dropped
    std::string Error = "";
  };
  // The first 3 header lines are kept, and after them just the first of each name still needed:
  // message-id, ack, subscription, destination and content-length. An over-long line takes up one
  // of the 3 places although it is dropped. When both limits are passed the earlier one is
  // reported, so a fourth header followed by a long line gives Headers with 5. Skipped header and
  // body bytes add up: a line of 151 bytes and a body of 101 make 252, over the 200 allowed,
  // though either alone would pass.
  const std::vector<Case> cases = {
      {"too many headers: the first ones and the body are kept",
       {"MESSAGE\nmessage-id:7\na:\nb:\nc:\n\nbody\0"s + next},
       {frame("MESSAGE", {{"message-id", "7"}, {"a", ""}, {"b", ""}}, "body"), receipt},
       {{Limit::Headers, 4}, {Limit::None, 0}}},
      {"what an ACK needs is kept from past the limit, first occurrence only",
       {"MESSAGE\na:\nb:\nc:\nd:\nmessage-id:7\nack:9\nack:10\nsubscription:1\nx:\n\n\0"s},
       {frame("MESSAGE", {{"a", ""},
                          {"b", ""},
                          {"c", ""},
                          {"message-id", "7"},
                          {"ack", "9"},
                          {"subscription", "1"}})},
       {{Limit::Headers, 9}}},
      {"destination is kept from past the limit",
       {"MESSAGE\na:\nb:\nc:\ndestination:/topic/VSTP_ALL\n\n\0"s},
       {frame("MESSAGE", {{"a", ""}, {"b", ""}, {"c", ""}, {"destination", "/topic/VSTP_ALL"}})},
       {{Limit::Headers, 4}}},
      {"exactly at the header limit nothing is passed",
       {"MESSAGE\na:\nb:\nc:\n\n\0"s},
       {frame("MESSAGE", {{"a", ""}, {"b", ""}, {"c", ""}})},
       {{Limit::None, 0}}},
      {"each frame starts afresh: its count, what it kept and what it passed",
       {"MESSAGE\na:\nb:\nc:\nd:\nmessage-id:1\n\n\0"s
        "MESSAGE\na:\nb:\nc:\nd:\nmessage-id:2\n\n\0"s
        "MESSAGE\na:\nb:\nc:\n\n\0"s},
       {frame("MESSAGE", {{"a", ""}, {"b", ""}, {"c", ""}, {"message-id", "1"}}),
        frame("MESSAGE", {{"a", ""}, {"b", ""}, {"c", ""}, {"message-id", "2"}}),
        frame("MESSAGE", {{"a", ""}, {"b", ""}, {"c", ""}})},
       {{Limit::Headers, 5}, {Limit::Headers, 5}, {Limit::None, 0}}},
      {"a header kept before the limit is not taken again",
       {"MESSAGE\nmessage-id:1\nb:\nc:\nmessage-id:2\n\n\0"s},
       {frame("MESSAGE", {{"message-id", "1"}, {"b", ""}, {"c", ""}})},
       {{Limit::Headers, 4}}},
      {"content-length past the limit still finds the body's end",
       {"MESSAGE\na:\nb:\nc:\ncontent-length:3\n\na\0b\0"s + next},
       {frame("MESSAGE", {{"a", ""}, {"b", ""}, {"c", ""}, {"content-length", "3"}}, "a\0b"s),
        receipt},
       {{Limit::Headers, 4}, {Limit::None, 0}}},
      {"1.2 escapes are undone past the limit",
       {"MESSAGE\na:\nb:\nc:\nmessage-id:x\\cy\n\n\0"s},
       {frame("MESSAGE", {{"a", ""}, {"b", ""}, {"c", ""}, {"message-id", "x:y"}})},
       {{Limit::Headers, 4}}},
      {"a header line too long is dropped, the rest kept",
       {"MESSAGE\nmessage-id:7\n" + longLine + "\nack:9\n\nbody\0"s + next},
       {frame("MESSAGE", {{"message-id", "7"}, {"ack", "9"}}, "body"), receipt},
       {{Limit::HeaderLine, 52}, {Limit::None, 0}}},
      {"its size leaves out a CR before the LF",
       {"MESSAGE\r\n" + longLine + "\r\n\r\n\0"s},
       {frame("MESSAGE", {})},
       {{Limit::HeaderLine, 52}}},
      {"read past in pieces, CR and LF in pieces of their own",
       {"MESSAGE\nmessage-id:7\nk:", std::string(30, 'v'), std::string(30, 'v'), "\r", "\n",
        "ack:9\n\n\0"s},
       {frame("MESSAGE", {{"message-id", "7"}, {"ack", "9"}})},
       {{Limit::HeaderLine, 62}}},
      {"an over-long line counts as a header line",
       {"MESSAGE\na:\n" + longLine + "\nb:\nmessage-id:7\n\n\0"s},
       {frame("MESSAGE", {{"a", ""}, {"b", ""}, {"message-id", "7"}})},
       {{Limit::HeaderLine, 52}}},
      {"the first limit passed is the one named",
       {"MESSAGE\na:\nb:\nc:\nd:\n" + longLine + "\n\n\0"s},
       {frame("MESSAGE", {{"a", ""}, {"b", ""}, {"c", ""}})},
       {{Limit::Headers, 5}}},
      {"too many headers and a body over the limit: the body is dropped too",
       {"MESSAGE\na:\nb:\nc:\nd:\n\n" + std::string(101, 'x') + "\0"s + next},
       {frame("MESSAGE", {{"a", ""}, {"b", ""}, {"c", ""}}), receipt},
       {{Limit::Headers, 4}, {Limit::None, 0}},
       {101, 0}},
      {"an over-long content-length cannot be a length",
       {"MESSAGE\ncontent-length:" + std::string(40, '1') + "\n\n\0"s},
       {},
       {},
       {},
       "invalid frame: invalid content-length"},
      {"a line past the limit must still be a header",
       {"MESSAGE\na:\nb:\nc:\nnocolon\n\n\0"s},
       {},
       {},
       {},
       "invalid frame: header line without a colon"},
      {"a line read past beyond the skip limit",
       {"MESSAGE\nk:", std::string(150, 'v'), std::string(60, 'v')},
       {},
       {},
       {},
       "invalid frame: headers too large"},
      {"headers and body read past share the skip limit",
       {"MESSAGE\n" + std::string(150, 'k') + ":\ncontent-length:101\n\n"},
       {},
       {},
       {},
       "invalid frame: body too large"},
      {"any other frame with too many headers still fails",
       {"RECEIPT\na:\nb:\nc:\nd:\n\n\0"s},
       {},
       {},
       {},
       "invalid frame: too many headers"},
      {"any other frame with a line too long still fails",
       {"ERROR\n" + longLine + "\n\n\0"s},
       {},
       {},
       {},
       "invalid frame: line too long"},
  };
  for (const Case& c : cases) {
    Decoded got = decodePieces(c.Pieces, Version::V12, limits);
    EXPECT_EQ(got.Error, c.Error) << c.Name;
    EXPECT_EQ(got.Passed, c.Passed) << c.Name;
    std::vector<size_t> skipped = c.Skipped;
    // Most cases drop no body and leave the list empty; it is filled with a 0 for each expected
    // frame to match what decodePieces records.
    if (skipped.empty()) skipped.resize(c.Want.size(), 0);
    EXPECT_EQ(got.Skipped, skipped) << c.Name;
    ASSERT_EQ(got.Frames.size(), c.Want.size()) << c.Name;
    for (size_t i = 0; i < c.Want.size(); ++i) {
      EXPECT_TRUE(got.Frames[i] == c.Want[i]) << c.Name << ", frame " << i;
    }
  }

  // The default limit of 256 header lines, on either side of it.
  for (size_t lines : {size_t{256}, size_t{257}}) {
    // Built without any header that is kept past the limit, so nothing but the number of lines
    // differs between the two rounds.
    std::string message = "MESSAGE\n";
    for (size_t i = 0; i < lines; ++i) message += "h" + std::to_string(i) + ":x\n";
    Decoded got = decodePieces({message + "\n\0"s}, Version::V12, DecoderLimits{});
    const Limit want = lines > 256 ? Limit::Headers : Limit::None;
    // 256 lines give None with size 0, and 257 give Headers with 257. The outer parentheses keep
    // the macro from splitting its argument at the commas inside the braces.
    EXPECT_EQ(got.Passed,
              (std::vector<std::pair<Limit, size_t>>{{want, want == Limit::None ? 0 : lines}}))
        << lines << " header lines";
  }

  // Thousands of header lines and a line far past the limit, fed as a socket delivers them,
  // are never held.
  std::vector<std::string> pieces = {"MESSAGE\nmessage-id:7\nk:"};
  // One header line of 262144 bytes after its "k:", with no line end until the next piece.
  for (int i = 0; i < 64; ++i) pieces.push_back(std::string(4096, 'v'));
  pieces.push_back("\n");
  // These lines are short enough, but the limit of 3 is used up after h0: message-id is the first
  // line, the over-long one the second and h0 the third.
  for (int i = 0; i < 5000; ++i) pieces.push_back("h" + std::to_string(i) + ":x\n");
  pieces.push_back("ack:9\n\nbody\0"s + next);
  Decoded big = decodePieces(pieces, Version::V12, DecoderLimits{40, 3, 100});
  EXPECT_EQ(big.Error, "");
  ASSERT_EQ(big.Frames.size(), 2u);
  // "ack" comes after thousands of dropped lines and is still kept, as is the body.
  EXPECT_TRUE(big.Frames[0] ==
              frame("MESSAGE", {{"message-id", "7"}, {"h0", "x"}, {"ack", "9"}}, "body"));
  // The long line came before the header count ran out, so it is the limit reported, at 2 + 262144
  // = 262146 bytes.
  EXPECT_EQ(big.Passed[0], std::make_pair(Limit::HeaderLine, size_t{2 + 64 * 4096}));
  // One byte more than the longest permitted line, however much has been fed.
  EXPECT_LE(big.MostBuffered, 41u);
}

TEST(StompDecode, LimitNames) {
  // STREQ compares the characters; EXPECT_EQ on C strings would compare the pointers.
  EXPECT_STREQ(stomp::LimitName(Limit::Body), "too large");
  EXPECT_STREQ(stomp::LimitName(Limit::Headers), "too many headers");
  EXPECT_STREQ(stomp::LimitName(Limit::HeaderLine), "header line too long");
  EXPECT_STREQ(stomp::LimitName(Limit::None), "");
}

TEST(StompDecode, ErrorsSayWhy) {
  DecoderLimits limits{40, 3, 100};
  // The frames are not MESSAGEs, so passing a limit gives its error text. The 41 letters have no
  // colon either, yet the length is what gets reported. The body of 101 bytes fails without its
  // NUL having arrived.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"A\na:\nb:\nc:\nd:\n\n\0"s, "invalid frame: too many headers"},
      {"A\n" + std::string(41, 'k') + "\n", "invalid frame: line too long"},
      {"A\ncontent-length:1\n\nab\0"s,
       "invalid frame: body of content-length 1 not followed by NUL"},
      {"A\ncontent-length:x\n\n\0"s, "invalid frame: invalid content-length"},
      {"A\n\n" + std::string(101, 'x'), "invalid frame: body too large"},
      {"A\nk:a\\tb\n\n\0"s, "invalid frame: undefined escape sequence in a header"},
      {"a\n\n\0"s, "invalid frame: invalid command line"},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(decode(in, Version::V12, limits).Error, want) << in;
}

TEST(StompDecode, GarbageIsRefusedWithoutBeingBuffered) {
  // Endless bytes with no line end: the decoder gives up near the line limit rather than
  // holding everything it is fed, and stays failed afterwards.
  Decoder d;
  std::string chunk(4096, 'X');
  Frame f;
  Decoder::Step r = Decoder::Step::More;
  size_t fed = 0;
  // The cap of 1 MiB is for a decoder that never gives up: the loop still ends, and the check
  // below it fails instead of the test hanging.
  while (r == Decoder::Step::More && fed < (1u << 20)) {
    d.Feed(chunk);
    fed += chunk.size();
    r = d.Next(&f);
  }
  EXPECT_EQ(r, Decoder::Step::Error);
  // Two chunks of slack, because input is fed 4096 bytes at a time and the limit may be crossed
  // anywhere within a chunk.
  EXPECT_LE(fed, DecoderLimits{}.MaxLineLength + 2 * chunk.size());
  // A failed decoder lets go of what it had collected.
  EXPECT_EQ(d.Buffered(), 0u);
  // A valid frame on its own, so the error that follows can come only from the earlier failure.
  d.Feed("A\n\n\0"s);
  EXPECT_EQ(d.Next(&f), Decoder::Step::Error);
  EXPECT_FALSE(d.Error().empty());
}

TEST(StompDecode, EncodeThenDecodeGivesTheFrameBack) {
  std::mt19937 rng(7);
  // Holds the characters that need an escape (colon, backslash, LF, CR) next to ordinary ones and
  // blanks.
  const std::string chars = "ab:\\\n\r\t xyz"s;
  for (int round = 0; round < 500; ++round) {
    Version v = round % 2 ? Version::V11 : Version::V12;
    Frame f;
    f.Command = round % 5 == 0 ? "CONNECT" : "MESSAGE";
    for (int h = 0; h < 4; ++h) {
      std::string name = "h" + std::to_string(h), value;
      for (size_t i = rng() % 8; i > 0; --i) value += chars[rng() % chars.size()];
      // The number already makes each name distinct, and the extra character puts escapes into
      // names as well. CONNECT is not escaped, so a colon there would move the split between name
      // and value.
      if (f.Command != "CONNECT") name += chars[rng() % chars.size()];
      f.Headers.push_back({name, value});
    }
    f.Body = "b\0dy"s;
    // The body is 4 bytes with a NUL inside, so without this header CheckEncodable would refuse
    // every frame.
    f.Headers.push_back({"content-length", "4"});
    // Some random values cannot be carried, such as a CR under 1.1 or an LF in a CONNECT; those
    // rounds are passed over because they have no encoding to read back.
    if (!stomp::CheckEncodable(f, v)) continue;
    // The added newline acts as a heart-beat after the frame and must not produce a second one.
    Decoded got = decode(stomp::Encode(f, v) + "\n", v);
    ASSERT_EQ(got.Frames.size(), 1u) << got.Error;
    EXPECT_TRUE(got.Frames[0] == f) << stomp::Encode(f, v);
  }
}

}  // namespace
