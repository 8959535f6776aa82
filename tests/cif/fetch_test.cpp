// Downloads from the feed on loopback: what is retried and what is not, that the login never
// reaches the file host, that nothing partial is left, TLS, and reading a header alone.
#include "cif/fetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "base/file.h"
#include "cif/stop.h"
#include "cif_files.h"
#include "log/log.h"
#include "support/cif_feed_peer.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string fullFile() {
  std::string text;
  for (const std::string& l : FixtureLines("cif-full.jsonl")) text += l + "\n";
  return Gzip(text);
}

class CifFetch : public testing::Test {
 protected:
  void SetUp() override {
    Msg.threshold = Level::Info;
    ResetCifStop();
    feed = &SharedCifFeed();
    feed->Reset();
    dir = MakeTempDir("cif-fetch");
  }
  void TearDown() override { ResetCifStop(); }
  CifFetchOptions options(const std::string& name, bool tls = false) const {
    CifFetchOptions o;
    o.Url = CifFileUrl(feed->Url(tls), "");
    o.Name = name;
    o.User = feed->User;
    o.Password = feed->Password;
    o.RetryDelay = std::chrono::milliseconds(0);
    o.Attempts = 2;
    o.StallTimeout = std::chrono::seconds(1);
    if (tls) o.CaFile = feed->CaFile;
    // The feed redirects day=toc-full to the file host's /files/toc-full.
    return o;
  }
  // Requests of each kind: "feed" (with the login) and "file".
  int count(const std::string& kind) const {
    int n = 0;
    for (const std::string& r : feed->Requests()) n += r.starts_with(kind + " ");
    return n;
  }
  // The login reached the feed on every request there and the file host on none.
  void expectLoginOnlyAtTheFeed() const {
    for (const std::string& r : feed->Requests()) {
      if (r.starts_with("feed ")) {
        EXPECT_TRUE(r.ends_with("authorization=yes")) << r;
      } else {
        EXPECT_TRUE(r.ends_with("authorization=no")) << r;
      }
    }
  }

  // The bytes downloaded so far into the one temporary file in dir (0 while there is none).
  long long downloaded() const {
    struct stat st {};
    for (const std::string& name : FilesIn(dir)) {
      if (::stat((dir + "/" + name).c_str(), &st) == 0) return st.st_size;
    }
    return 0;
  }

  CifFeedPeer* feed = nullptr;
  std::string dir;
};

// Asks for a stop from a thread of its own, as the signal watcher does, once ready() holds;
// gives up after 30 s. Join before reading At.
struct StopFromAThread {
  explicit StopFromAThread(std::function<bool()> ready)
      : Thread([this, ready = std::move(ready)] {
          for (const Clock::time_point until = Clock::now() + 30s; Clock::now() < until;) {
            if (ready()) {
              At = Clock::now();
              RequestCifStop(CifStopCause::Signal);
              Asked = true;
              return;
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  std::atomic<bool> Asked{false};
  Clock::time_point At;
  std::thread Thread;
};

TEST_F(CifFetch, RetriesWhatARetryMendsAndNoMoreLeavingNothingPartial) {
  const std::string file = fullFile();
  struct Case {
    const char* Name;
    std::string Body;  // served as toc-full; empty: none (404)
    const char* Behave;
    bool WrongPassword;
    const char* Error;  // empty: the download succeeds
    int FeedRequests, FileRequests;
    std::chrono::seconds SlowWindow{0};  // 0: the default floor, which no row here comes near
  } cases[] = {
      {"whole", file, "", false, "", 1, 1},
      {"500 twice, then the file", file, "fail 2", false, "", 3, 3},
      {"500 on every attempt", file, "fail 9", false, "the feed failed (HTTP 500 from http://", 3,
       3},
      {"a stall", file, "stall", false, "stalled: nothing came for 1 s", 3, 3},
      // 160 bytes a second, never quiet for the stall's 1 s, under a floor of 100 kB/s.
      {"slower than the floor", file, "trickle", false, "bytes in 1 s, under 100000 bytes a second",
       3, 3, 1s},
      {"the connection cut", file, "cut", false, "http://127.0.0.1", 3, 3},
      {"gzip cut short", file.substr(0, file.size() - 20), "", false,
       "ends before its gzip data does: it is incomplete", 3, 3},
      {"not gzip", "<html>maintenance</html>", "", false, "is not gzip", 1, 1},
      {"no such file", "", "", false, "no such file at the feed (HTTP 404 from http://", 1, 1},
      {"a wrong password", file, "", true, "the feed refused the login (HTTP 401 from http://", 1,
       0},
      // The file host's link may have lapsed: a new one from the feed mends that.
      {"the file host's 403 once", file, "fail 1 403", false, "", 2, 2},
      {"the file host's 401 on every attempt", file, "fail 9 401", false,
       "the file host refused the download (HTTP 401 from http://", 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    feed->Reset();
    if (!c.Body.empty()) feed->Put("toc-full", c.Body);
    if (*c.Behave) feed->Behave("toc-full", c.Behave);
    CifFetchOptions o = options("toc-full");
    o.Attempts = 3;
    if (c.WrongPassword) o.Password = "not-" + feed->Password;
    if (c.SlowWindow.count() > 0) {
      o.SlowWindow = c.SlowWindow;
      o.MinSpeed = 100000;
    }
    {
      dyb::Result<CifDownload> got = DownloadCifFile(o, dir);
      if (*c.Error) {
        ASSERT_FALSE(got.Ok());
        EXPECT_NE(got.Error().find(c.Error), std::string::npos) << got.Error();
        EXPECT_EQ(got.Error().find(feed->Password), std::string::npos) << got.Error();
        EXPECT_EQ(got.Error().find("signature"), std::string::npos) << got.Error();
      } else {
        ASSERT_TRUE(got.Ok()) << got.Error();
        EXPECT_EQ(got->Bytes, file.size());
        EXPECT_EQ(dyb::ReadWholeFile(got->File.Path()).value_or(""), file);
      }
      EXPECT_EQ(count("feed"), c.FeedRequests);
      EXPECT_EQ(count("file"), c.FileRequests);
      expectLoginOnlyAtTheFeed();
    }
    // Once its owner is gone, the download is too; a failed one never outlives the call.
    EXPECT_TRUE(FilesIn(dir).empty()) << FilesIn(dir).front();
  }
}

TEST_F(CifFetch, VerifiesTheFeedsCertificate) {
  feed->Put("toc-full", fullFile());
  CifFetchOptions trusted = options("toc-full", true);
  dyb::Result<CifDownload> got = DownloadCifFile(trusted, dir);
  ASSERT_TRUE(got.Ok()) << got.Error();
  expectLoginOnlyAtTheFeed();

  // The system's store does not know the test CA: refused at once, not retried.
  feed->Reset();
  feed->Put("toc-full", fullFile());
  CifFetchOptions system = trusted;
  system.CaFile.clear();
  dyb::Result<CifDownload> refused = DownloadCifFile(system, dir);
  ASSERT_FALSE(refused.Ok());
  EXPECT_NE(refused.Error().find("the TLS certificate of https://127.0.0.1:"), std::string::npos)
      << refused.Error();
  EXPECT_EQ(count("file"), 0);
}

TEST_F(CifFetch, AnHttpsFeedIsNeverFollowedDownToHttp) {
  feed->Put("toc-full", fullFile());
  feed->Behave("toc-full", "downgrade");  // the TLS feed redirects to the plain file host
  dyb::Result<CifDownload> got = DownloadCifFile(options("toc-full", true), dir);
  ASSERT_FALSE(got.Ok());
  EXPECT_NE(got.Error().find("the feed sent the download to http://127.0.0.1:"), std::string::npos)
      << got.Error();
  EXPECT_EQ(count("feed"), 1);  // refused for good, not tried again
  EXPECT_EQ(count("file"), 0);
}

TEST_F(CifFetch, EachRetryWaitsTwiceAsLongAsTheOneBefore) {
  feed->Put("toc-full", fullFile());
  feed->Behave("toc-full", "fail 9");
  CifFetchOptions o = options("toc-full");
  o.Attempts = 4;
  o.RetryDelay = std::chrono::milliseconds(5);
  LogCapture log;
  dyb::Result<CifDownload> got = DownloadCifFile(o, dir);
  log.Stop();
  ASSERT_FALSE(got.Ok());
  std::vector<std::string> waits;
  for (const LogEntry& e : log.Entries()) {
    const size_t at = e.Message.find("trying again in ");
    if (e.Level == "WARN" && at != std::string::npos) waits.push_back(e.Message.substr(at));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"trying again in 5 ms", "trying again in 10 ms",
                                             "trying again in 20 ms"}));
}

TEST_F(CifFetch, AStopEndsATransferAtOnceWithoutARetry) {
  feed->Put("toc-full", fullFile());
  feed->Behave("toc-full", "stall");  // half the file, then nothing
  CifFetchOptions o = options("toc-full");
  o.StallTimeout = 30s;  // only the stop ends it soon
  o.Attempts = 3;
  LogCapture log;
  StopFromAThread stop([this] { return downloaded() > 0; });
  dyb::Result<CifDownload> got = DownloadCifFile(o, dir);
  const Clock::time_point ended = Clock::now();
  stop.Thread.join();
  log.Stop();
  ASSERT_TRUE(stop.Asked) << "the transfer never started";
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error(), CifStopText(CifStopCause::Signal));
  EXPECT_LT(ended - stop.At, o.StallTimeout / 2);
  EXPECT_EQ(log.Text().find("trying again"), std::string::npos) << log.Text();
  EXPECT_EQ(count("feed"), 1);
  EXPECT_EQ(count("file"), 1);
  EXPECT_TRUE(FilesIn(dir).empty());
}

TEST_F(CifFetch, AStopEndsTheWaitBeforeTheNextAttempt) {
  feed->Put("toc-full", fullFile());
  feed->Behave("toc-full", "fail 9");
  CifFetchOptions o = options("toc-full");
  o.RetryDelay = 30s;
  o.Attempts = 3;
  LogCapture log;
  StopFromAThread stop([&log] { return log.Text().find("trying again in") != std::string::npos; });
  dyb::Result<CifDownload> got = DownloadCifFile(o, dir);
  const Clock::time_point ended = Clock::now();
  stop.Thread.join();
  log.Stop();
  ASSERT_TRUE(stop.Asked) << "no wait began: " << log.Text();
  ASSERT_FALSE(got.Ok());
  EXPECT_EQ(got.Error(), CifStopText(CifStopCause::Signal));
  EXPECT_LT(ended - stop.At, o.RetryDelay / 2);
  EXPECT_EQ(count("feed"), 1);
  EXPECT_EQ(count("file"), 1);
}

TEST_F(CifFetch, ReadsAHeaderAloneAndStopsTheTransfer) {
  // A large update file of lines that do not compress, served whole whatever the Range asked.
  std::mt19937 random(7);
  std::string text = HeaderLine(false, 4101) + "\n";
  while (text.size() < (size_t{4} << 20)) text += std::to_string(random()) + "\n";
  const std::string file = Gzip(text);
  ASSERT_GT(file.size(), size_t{1} << 20);
  feed->Put("toc-update-tue", file);
  feed->Behave("toc-update-tue", "fail 0");  // any behaviour makes the file host ignore Range

  CifFetchOptions o = options("toc-update-tue");
  o.Url = CifFileUrl(feed->Url(false), "tue");
  dyb::Result<CifFirstLine> first = FetchCifFirstLine(o);
  ASSERT_TRUE(first.Ok()) << first.Error();
  EXPECT_FALSE(first->Missing);
  EXPECT_EQ(first->Line, HeaderLine(false, 4101));
  EXPECT_LT(first->BytesRead, uint64_t{128} << 10);

  o.Url = CifFileUrl(feed->Url(false), "wed");
  dyb::Result<CifFirstLine> none = FetchCifFirstLine(o);
  ASSERT_TRUE(none.Ok()) << none.Error();
  EXPECT_TRUE(none->Missing);
}

TEST(CifFileUrl, NamesTheFeedsFiles) {
  const std::string base = "https://feed.example/ntrod/CifFileAuthenticate";
  EXPECT_EQ(CifFileUrl(base, ""), base + "?type=CIF_ALL_FULL_DAILY&day=toc-full");
  EXPECT_EQ(CifFileUrl(base, "sun"), base + "?type=CIF_ALL_UPDATE_DAILY&day=toc-update-sun");
  EXPECT_EQ(CifFileUrl(base + "?x=1", "mon"),
            base + "?x=1&type=CIF_ALL_UPDATE_DAILY&day=toc-update-mon");
  EXPECT_EQ(CifUrlOrigin("https://u:p@files.example:8443/a/b?sig=1"), "https://files.example:8443");
  EXPECT_EQ(CifFileName(""), "toc-full");
  EXPECT_EQ(CifFileName("sat"), "toc-update-sat");
  EXPECT_EQ(kCifDays.front(), std::string("mon"));
  EXPECT_EQ(kCifDays.back(), std::string("sun"));
  EXPECT_TRUE(IsCifDay("wed"));
  EXPECT_FALSE(IsCifDay("Wed"));
  EXPECT_FALSE(IsCifDay("toc-update-wed"));
}

}  // namespace
