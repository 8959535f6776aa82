#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/digits.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace {

dyb::Result<std::string> echo(bool ok, const std::string& text) {
  if (!ok) return dyb::Fail(text);
  return text;
}

TEST(Result, AStringValueIsAValueAndAFailureIsNeverOk) {
  auto value = echo(true, "connection refused");
  ASSERT_TRUE(value.Ok());
  EXPECT_EQ(*value, "connection refused");
  EXPECT_EQ(value.Error(), "");

  auto failed = echo(false, "connection refused");
  EXPECT_FALSE(failed.Ok());
  EXPECT_EQ(failed.Error(), "connection refused");

  // An empty text still fails: success is never told by the text.
  EXPECT_FALSE(echo(false, "").Ok());
  dyb::Result<> none = dyb::Fail("");
  EXPECT_FALSE(none.Ok());
  EXPECT_TRUE(dyb::Result<>().Ok());
}

TEST(ParseDigits, DigitsOnlyAndCappedAtAnyLength) {
  struct Case {
    const char* Text;
    uint64_t Cap;
    std::optional<uint64_t> Want;
  };
  const Case cases[] = {
      {"0", 10, 0},
      {"0065535", 65536, 65535},
      {"65536", 65536, 65536},
      {"99999999999999999999999999", 1000, 1000},  // far past uint64, still the cap
      {"", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1x", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dyb::ParseDigits(c.Text, c.Cap), c.Want) << '"' << c.Text << '"';
  }
}

bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenItsLastOwnerGoes) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    dyb::UniqueFd first(raw);
    dyb::UniqueFd second(std::move(first));
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  dyb::UniqueFd kept(raw);
  EXPECT_EQ(kept.Release(), raw);
  EXPECT_FALSE(kept.Valid());
  EXPECT_TRUE(isOpen(raw));
  close(raw);
}

}  // namespace
