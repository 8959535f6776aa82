/*
 * Tests for a result type holding a value or an error text, capped digit and port parsers, and a
 * file descriptor owner. The results come from one helper that uses the same string for success
 * and failure. The parsers run over tables of input and expected answer, each failure printing its
 * input in quotes. The descriptor test opens real descriptors on /dev/null and asks the kernel
 * whether they are still open after moves, scope ends and a release.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/digits.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace {

// Success converts the bare string and failure wraps the same string in dyb::Fail, so only the
// wrapper can tell the two apart.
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

TEST(ResultDeathTest, ValueOfAFailureStopsTheProcessInEveryBuild) {
  // EXPECT_DEATH runs the statement in a child process and matches the pattern against its stderr.
  // The parentheses are escaped because the pattern is a regular expression.
  EXPECT_DEATH((void)echo(false, "connection refused").Value(),
               "Value\\(\\) called on a failure: connection refused");
}

TEST(ParseDigits, DigitsOnlyAndCappedAtAnyLength) {
  struct Case {
    const char* Text;
    uint64_t Cap;
    std::optional<uint64_t> Want;
  };
  // Values above the cap become the cap, however long the text, while leading zeros change
  // nothing. One past the 64-bit edge, 18446744073709551616 would wrap to 0 and
  // 18446744073709551620 to 4, so both must give the cap.
  const Case cases[] = {
      {"0", 10, 0},
      {"0065535", 65536, 65535},
      {"65536", 65536, 65536},
      {"99999999999999999999999999", 1000, 1000},  // far past uint64, still the cap
      // Across the 64-bit edge, with the largest caps.
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, UINT64_MAX},
      {"18446744073709551620", UINT64_MAX, UINT64_MAX},
      {"99999999999999999999", UINT64_MAX, UINT64_MAX},
      {"1844674407370955161", UINT64_MAX, 1844674407370955161u},
      {"18446744073709551614", UINT64_MAX - 1, UINT64_MAX - 1},
      {"18446744073709551615", UINT64_MAX - 1, UINT64_MAX - 1},
      {"9223372036854775807", INT64_MAX, INT64_MAX},
      {"9223372036854775808", INT64_MAX, INT64_MAX},
      {"92233720368547758070", INT64_MAX, INT64_MAX},
      {"9223372036854775806", INT64_MAX, INT64_MAX - 1},
      // A cap that is not a power of ten: its last digit decides.
      {"65535", 65535, 65535},
      {"65536", 65535, 65535},
      {"6553", 65535, 6553},
      {"7", 7, 7},
      {"8", 7, 7},
      {"0", 0, 0},
      {"1", 0, 0},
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

TEST(ParsePort, OneTo65535InDigitsAlone) {
  struct Case {
    const char* Text;
    std::optional<uint16_t> Want;
  };
  // The last entry is 2^64 + 1, which would wrap to the acceptable port 1 if overflow went
  // unnoticed.
  const Case cases[] = {
      {"1", 1},      {"61613", 61613}, {"065535", 65535}, {"65535", 65535},
      {"65536", {}}, {"0", {}},        {"", {}},          {"+80", {}},
      {"-1", {}},    {"80 ", {}},      {"0x50", {}},      {"18446744073709551617", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dyb::ParsePort(c.Text), c.Want) << '"' << c.Text << '"';
  }
}

// Reading the descriptor flags fails once the number is closed. A later open may reuse that
// number, so check before opening anything else.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhenItsLastOwnerGoes) {
  int raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    dyb::UniqueFd first(raw);
    dyb::UniqueFd second(std::move(first));
    // The moved-from handle is read on purpose: it must be empty, or both destructors would close
    // the same number.
    EXPECT_FALSE(first.Valid());
    EXPECT_EQ(second.Get(), raw);
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  // Moved into a handle that holds one: the one it held is closed, the moved one kept.
  int held = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int moved = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_GE(moved, 0);
  {
    dyb::UniqueFd target(held);
    dyb::UniqueFd source(moved);
    target = std::move(source);
    EXPECT_FALSE(isOpen(held));
    EXPECT_FALSE(source.Valid());
    EXPECT_EQ(target.Get(), moved);
    EXPECT_TRUE(isOpen(moved));
  }
  EXPECT_FALSE(isOpen(moved));

  raw = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  dyb::UniqueFd kept(raw);
  EXPECT_EQ(kept.Release(), raw);
  EXPECT_FALSE(kept.Valid());
  EXPECT_TRUE(isOpen(raw));
  // After Release the handle no longer closes the descriptor, so the test has to.
  close(raw);
}

}  // namespace
