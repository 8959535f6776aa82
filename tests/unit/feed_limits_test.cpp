// The feed's decoder limits at their edges: the largest body the service takes, and the most
// it reads past before it ends the connection.
#include <gtest/gtest.h>

#include <string>

#include "messaging/client.h"
#include "stomp/decoder.h"

namespace {

using namespace std::string_literals;

constexpr size_t kMiB = 1024 * 1024;

struct LimitCase {
  const char* Name;
  size_t ContentLength;
  bool SendBody;
  stomp::Decoder::Step Want;
  stomp::Limit Passed;
};

TEST(FeedLimits, OneMebibyteTakenAndOneHundredTwentyEightReadPast) {
  using Step = stomp::Decoder::Step;
  const LimitCase cases[] = {
      {"a body of exactly 1 MiB is taken", kMiB, true, Step::Frame, stomp::Limit::None},
      {"a byte more is read past", kMiB + 1, true, Step::Skipped, stomp::Limit::Body},
      // The length alone decides; the bytes need not come.
      {"exactly 128 MiB is still read past", 128 * kMiB, false, Step::More, stomp::Limit::None},
      {"past 128 MiB the connection ends", 128 * kMiB + 1, false, Step::Error, stomp::Limit::None},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.Name);
    stomp::Decoder dec(FeedLimits());
    dec.Feed("MESSAGE\nmessage-id:1\ncontent-length:" + std::to_string(c.ContentLength) + "\n\n");
    if (c.SendBody) dec.Feed(std::string(c.ContentLength, 'x') + "\0"s);
    stomp::Frame f;
    EXPECT_EQ(dec.Next(&f), c.Want) << dec.Error();
    if (c.Want == Step::Skipped) {
      EXPECT_EQ(dec.SkippedLimit(), c.Passed);
    }
    if (c.Want == Step::Error) {
      EXPECT_EQ(dec.Error(), "invalid frame: body too large");
    }
  }
}

}  // namespace
