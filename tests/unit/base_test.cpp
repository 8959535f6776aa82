#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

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
