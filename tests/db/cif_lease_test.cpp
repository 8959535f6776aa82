// The import lease in a real database: one holder at a time, a second run told who holds it and
// until when, an expired lease taken over, renewal keeping it and finding it lost.
#include "dbAccess/cif_lease.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dbAccess/client.h"
#include "db_helpers.h"
#include "support/log_capture.h"

using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

namespace {

// The fixed start of a refusal; the holder's name, ", until " and the expiry time follow it.
constexpr const char* kHeld = "another planwright-cif run holds the import lease: ";
// 2100-01-01T00:00:00Z: a lease written by hand that no test outlives.
constexpr int64_t kFarFuture = 4102444800000;

// Wall clock time in milliseconds since 1970, the same measure as a BSON date, so it can be
// compared with the stored times directly.
int64_t leaseNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// UTC in whole seconds, as the messages show it. The milliseconds are cut off, not rounded: 1999
// gives 1970-01-01T00:00:01Z. The text takes 20 characters, so the buffer has room to spare.
std::string leaseTimeText(int64_t millis) {
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Polls cond until it holds or the timeout passes.
template <class F>
bool leaseWaitFor(F cond, std::chrono::milliseconds timeout) {
  // The steady clock keeps the timeout right when the system's time is set meanwhile.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // cond is tried before the deadline is looked at, so it gets at least one try however short the
  // timeout.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string thisOwner() {
  // The array is zeroed and its last byte kept out of the call, because gethostname need not end a
  // shortened name with a null.
  char host[HOST_NAME_MAX + 1] = {};
  ::gethostname(host, sizeof host - 1);
  return std::string(host) + " pid " + std::to_string(::getpid());
}

// What the lease's loss callback was given.
struct LossSeen {
  // The loss is reported while the test is only waiting, so the callback and the test can reach
  // Whys from different threads.
  std::mutex Lock;
  std::vector<std::string> Whys;

  CifLeaseOptions Options(std::chrono::milliseconds length, std::chrono::milliseconds every) {
    CifLeaseOptions o;
    o.Length = length;
    o.RenewEvery = every;
    // The callback keeps a pointer to this object, which therefore has to outlive the lease. The
    // tests declare it before the lease, so it is destroyed after it.
    o.OnLost = [this](const std::string& why) {
      std::lock_guard<std::mutex> g(Lock);
      Whys.push_back(why);
    };
    return o;
  }
  std::vector<std::string> Seen() {
    // Returns a copy made under the lock, which the caller can read while further losses are
    // recorded.
    std::lock_guard<std::mutex> g(Lock);
    return Whys;
  }
};

// Reads both the term, a 64-bit integer, and the times, which are dates. A missing field or one of
// another type, a 32-bit integer included, gives -1, which no test here expects.
int64_t int64At(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key)) return -1;
  if (BSON_ITER_HOLDS_DATE_TIME(&it)) return bson_iter_date_time(&it);
  return BSON_ITER_HOLDS_INT64(&it) ? bson_iter_int64(&it) : -1;
}

// A missing field and one that is not text give the same result.
std::string textAt(const bson_t* doc, const char* key) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, doc, key) || !BSON_ITER_HOLDS_UTF8(&it)) return "";
  return bson_iter_utf8(&it, nullptr);
}

class CifLeaseDb : public OnSharedDb {
 protected:
  void SetUp() override {
    OnSharedDb::SetUp();
    // All these tests use the same lease collection, so a lease left by one would refuse the next.
    ASSERT_TRUE(DropDaybrook(*peer));
  }

  std::vector<BsonDoc> stored() const { return ReadDocs(peer->Uri, kCifLeaseCollection, "{}"); }
  // The terms stored, in the server's order.
  std::vector<int64_t> terms() const {
    // A document's _id is its term, the number that goes up by one with each taking.
    std::vector<int64_t> out;
    for (const BsonDoc& d : stored()) out.push_back(int64At(d.get(), "_id"));
    return out;
  }
  // A taking as another host's run writes it.
  void writeLease(int64_t term, const std::string& owner, int64_t sinceMillis,
                  int64_t expiresMillis) const {
    // The numbers are written as $numberLong so that the term is stored as a 64-bit integer and
    // the times as dates, the types a real lease has.
    InsertJson(peer->Uri, kCifLeaseCollection,
               "{\"_id\": {\"$numberLong\": \"" + std::to_string(term) + "\"}, \"owner\": \"" +
                   owner + "\", \"token\": \"0123456789abcdef0123456789abcdef\", " +
                   "\"since\": {\"$date\": {\"$numberLong\": \"" + std::to_string(sinceMillis) +
                   "\"}}, \"expires\": {\"$date\": {\"$numberLong\": \"" +
                   std::to_string(expiresMillis) + "\"}}}");
  }
  // Plays the operator, or the other run, that deletes a taking. The client belongs to the helper
  // that keeps it, so only the filter and the collection handle are released here.
  void removeTerm(int64_t term) const {
    mongoc_client_t* client = KeptClient(peer->Uri);
    ASSERT_NE(client, nullptr);
    mongoc_collection_t* coll =
        mongoc_client_get_collection(client, "daybrook", kCifLeaseCollection);
    bson_t* filter = BCON_NEW("_id", BCON_INT64(term));
    bson_error_t err{};
    EXPECT_TRUE(mongoc_collection_delete_one(coll, filter, nullptr, nullptr, &err)) << err.message;
    bson_destroy(filter);
    mongoc_collection_destroy(coll);
  }
};

TEST_F(CifLeaseDb, ASecondRunIsRefusedAtOnceNamingTheHolderAndUntilWhen) {
  // Taken before and after the call, the two times enclose the moment the lease began, so since
  // can be checked without knowing it exactly.
  const int64_t before = leaseNowMillis();
  dyb::Result<std::unique_ptr<CifLease>> first = AcquireCifLease();
  ASSERT_TRUE(first.Ok()) << first.Error();
  const int64_t after = leaseNowMillis();
  EXPECT_EQ((*first)->Owner(), thisOwner());

  std::vector<BsonDoc> docs = stored();
  ASSERT_EQ(docs.size(), 1u);
  const bson_t* doc = docs[0].get();
  EXPECT_EQ(KeysOf(doc), (std::vector<std::string>{"_id", "owner", "token", "since", "expires"}));
  EXPECT_EQ(TypeOf(doc, "_id"), BSON_TYPE_INT64);
  EXPECT_EQ(int64At(doc, "_id"), 1);
  EXPECT_EQ(textAt(doc, "owner"), thisOwner());
  // The token is new with each taking, so only its form is checked: 32 lower-case hexadecimal
  // digits.
  EXPECT_THAT(textAt(doc, "token"), testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(TypeOf(doc, "since"), BSON_TYPE_DATE_TIME);
  EXPECT_EQ(TypeOf(doc, "expires"), BSON_TYPE_DATE_TIME);
  const int64_t since = int64At(doc, "since"), expires = int64At(doc, "expires");
  const std::string held = CanonicalWithoutId(doc);
  EXPECT_GE(since, before);
  EXPECT_LE(since, after);
  // Without options a lease lasts 60 seconds.
  EXPECT_EQ(expires - since, 60000);

  // Refused although it comes from the very same process: having the same owner text does not let
  // a run in.
  dyb::Result<std::unique_ptr<CifLease>> second = AcquireCifLease();
  ASSERT_FALSE(second.Ok());
  EXPECT_EQ(second.Error(), kHeld + thisOwner() + ", until " + leaseTimeText(expires));
  // The refused run changed nothing.
  docs = stored();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(terms(), std::vector<int64_t>{1});
  // Compares the remaining fields with the copy taken before the second try, so a refusal that
  // moved the expiry would be noticed.
  EXPECT_EQ(CanonicalWithoutId(docs[0].get()), held);
}

TEST_F(CifLeaseDb, AfterItIsGivenBackTheNextRunTakesIt) {
  dyb::Result<std::unique_ptr<CifLease>> first = AcquireCifLease();
  ASSERT_TRUE(first.Ok()) << first.Error();
  const int64_t before = leaseNowMillis();
  // Destroying the lease gives it back. Its document stays, marked with the time in released, so
  // the next run can still count on from its term.
  first->reset();
  std::vector<BsonDoc> docs = stored();
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(KeysOf(docs[0].get()),
            (std::vector<std::string>{"_id", "owner", "token", "since", "expires", "released"}));
  EXPECT_EQ(TypeOf(docs[0].get(), "released"), BSON_TYPE_DATE_TIME);
  EXPECT_GE(int64At(docs[0].get(), "released"), before);
  EXPECT_LE(int64At(docs[0].get(), "released"), leaseNowMillis());

  LogCapture log;
  dyb::Result<std::unique_ptr<CifLease>> next = AcquireCifLease();
  log.Stop();
  ASSERT_TRUE(next.Ok()) << next.Error();
  // Term 2 follows the released term 1, whose document is removed.
  EXPECT_EQ(terms(), std::vector<int64_t>{2});
  // A lease that was given back is simply taken; only an expired one is worth a log line about
  // taking over.
  for (const std::string& line : ServiceLines(log)) {
    EXPECT_THAT(line, testing::Not(HasSubstr("Took over")));
  }
}

TEST_F(CifLeaseDb, ALeaseOfAnotherHostIsHonouredUntilItExpiresAndThenTakenOver) {
  const int64_t now = leaseNowMillis();
  const int64_t expiredAt = now - 1000;
  struct Case {
    const char* Name;
    int64_t Expires;
    bool Taken;
  };
  for (const Case& c : {Case{"live", kFarFuture, false}, Case{"expired", expiredAt, true}}) {
    SCOPED_TRACE(c.Name);
    // Each case starts from an empty collection, or the lease written by the one before would
    // still be there.
    ASSERT_TRUE(DropDaybrook(*peer));
    writeLease(7, "railhost-b pid 4242", now - 3600000, c.Expires);

    LogCapture log;
    dyb::Result<std::unique_ptr<CifLease>> lease = AcquireCifLease();
    log.Stop();
    if (!c.Taken) {
      ASSERT_FALSE(lease.Ok());
      EXPECT_EQ(lease.Error(),
                std::string(kHeld) + "railhost-b pid 4242, until 2100-01-01T00:00:00Z");
      EXPECT_EQ(terms(), std::vector<int64_t>{7});
      continue;
    }
    ASSERT_TRUE(lease.Ok()) << lease.Error();
    // The next term, and the dead run's taking removed.
    std::vector<BsonDoc> docs = stored();
    ASSERT_EQ(docs.size(), 1u);
    // 7 + 1: the count goes on from the dead run's term and does not start again at 1.
    EXPECT_EQ(int64At(docs[0].get(), "_id"), 8);
    EXPECT_EQ(textAt(docs[0].get(), "owner"), thisOwner());
    EXPECT_THAT(ServiceLines(log),
                testing::Contains("INFO Took over the CIF import lease of railhost-b pid 4242, "
                                  "which expired at " +
                                  leaseTimeText(expiredAt)));
  }
}

// What another host's run leaves when it takes the lease over, or an operator who removes it,
// found by the holder's next renewal.
TEST_F(CifLeaseDb, TheHolderFindsAtItsNextRenewalThatItLostTheLease) {
  // Used both in the lease written below and in the expected text, so the two agree to the second.
  const int64_t takenAt = leaseNowMillis();
  const std::string taker =
      "another run took it over: railhost-b pid 4242, since " + leaseTimeText(takenAt);
  struct Case {
    const char* Name;
    bool Taker;           // a later term written
    bool RemovesEarlier;  // the first term removed
    std::string Why;
    std::vector<std::pair<int64_t, bool>> Kept;  // term, given back
  };
  for (const Case& c :
       {Case{"taken over, the earlier term still there",
             true,
             false,
             taker,
             {{1, true}, {2, false}}},
        Case{"taken over and the earlier term removed", true, true, taker, {{2, false}}},
        Case{"removed by hand", false, true, "it is no longer stored", {}}}) {
    SCOPED_TRACE(c.Name);
    ASSERT_TRUE(DropDaybrook(*peer));
    LossSeen loss;
    LogCapture log;
    // Renewing every 50 ms finds the loss quickly, while the 60 s length is longer than the wait
    // below. The lease cannot run out meanwhile, so the change in the database is the only
    // possible reason for the loss.
    dyb::Result<std::unique_ptr<CifLease>> lease = AcquireCifLease(loss.Options(60s, 50ms));
    ASSERT_TRUE(lease.Ok()) << lease.Error();
    EXPECT_FALSE((*lease)->Lost());

    // The later term is written before the first is removed. The other way round, a renewal in
    // between would find no lease at all and report that as the reason.
    if (c.Taker) writeLease(2, "railhost-b pid 4242", takenAt, kFarFuture);
    if (c.RemovesEarlier) removeTerm(1);
    ASSERT_TRUE(leaseWaitFor([&] { return (*lease)->Lost(); }, 30s));
    // Gives the lease back before the checks, so they also cover what a holder that has lost its
    // lease does to the database on its way out.
    lease->reset();
    log.Stop();

    // One entry exactly: the loss is reported once, however many renewals were due afterwards.
    EXPECT_EQ(loss.Seen(), std::vector<std::string>{c.Why});
    EXPECT_THAT(ServiceLines(log), testing::Contains("ERROR Lost the CIF import lease: " + c.Why));
    // Giving back marks its own taking, and leaves the taker's alone.
    std::vector<std::pair<int64_t, bool>> kept;  // term, given back
    for (const BsonDoc& d : stored()) {
      // BSON_TYPE_EOD means the field is not there, so the flag is true for a taking that was
      // given back.
      kept.emplace_back(int64At(d.get(), "_id"), TypeOf(d.get(), "released") != BSON_TYPE_EOD);
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, c.Kept);
  }
}

TEST_F(CifLeaseDb, RenewalKeepsTheLeaseBeyondItsFirstExpiry) {
  LossSeen loss;
  // A renewal every 500 ms leaves several tries within the 3 s, so a slow one does not cost the
  // lease.
  dyb::Result<std::unique_ptr<CifLease>> lease = AcquireCifLease(loss.Options(3s, 500ms));
  ASSERT_TRUE(lease.Ok()) << lease.Error();
  std::vector<BsonDoc> docs = stored();
  ASSERT_EQ(docs.size(), 1u);
  const int64_t firstExpiry = int64At(docs[0].get(), "expires");

  // Past this moment the lease would be free if it had not been renewed, so the refusal that
  // follows proves the renewal.
  ASSERT_TRUE(leaseWaitFor([&] { return leaseNowMillis() > firstExpiry; }, 30s));
  dyb::Result<std::unique_ptr<CifLease>> second = AcquireCifLease();
  ASSERT_FALSE(second.Ok());
  EXPECT_THAT(second.Error(), StartsWith(kHeld + thisOwner() + ", until "));
  docs = stored();
  ASSERT_EQ(docs.size(), 1u);
  // Renewal moves the expiry and keeps the term; only a new taking raises it.
  EXPECT_EQ(int64At(docs[0].get(), "_id"), 1);
  EXPECT_GT(int64At(docs[0].get(), "expires"), leaseNowMillis());
  EXPECT_FALSE((*lease)->Lost());
  EXPECT_TRUE(loss.Seen().empty());
}

// A holder that could not renew before its lease expired (here: the database frozen for longer
// than the lease) gives up, even when its renewal gets through afterwards: another run may have
// taken the lease over meanwhile.
TEST_F(CifLeaseDb, ALeaseNotRenewedBeforeItExpiresIsLost) {
  // The freeze stops the server's process by its pid, which works only for a server the tests
  // started themselves.
  SKIP_IF_EXTERNAL_MONGO();
  LossSeen loss;
  const auto length = 1500ms;
  dyb::Result<std::unique_ptr<CifLease>> lease = AcquireCifLease(loss.Options(length, 300ms));
  ASSERT_TRUE(lease.Ok()) << lease.Error();

  // Every renewal that got through began before the freeze, so the lease ends by then + length.
  const int64_t frozenAt = leaseNowMillis();
  ASSERT_TRUE(FreezeMongo(*peer));
  // Wakes the server on every way out, also when an ASSERT below returns early; a server left
  // frozen would hang the tests after this one. After a normal run it is a second SIGCONT, which a
  // running process does not mind.
  struct Thaw {
    pid_t Pid;
    ~Thaw() { ::kill(Pid, SIGCONT); }
  } thaw{peer->Pid};
  // With a length of 1500 ms, a renewal begun just before the freeze reaches at most frozenAt +
  // 1500, so by the end of this wait the lease has surely expired.
  ASSERT_TRUE(leaseWaitFor([&] { return leaseNowMillis() > frozenAt + length.count(); }, 30s));
  ::kill(peer->Pid, SIGCONT);

  // Allows more time than the other waits, as a renewal caught in the freeze has to come back
  // first.
  ASSERT_TRUE(leaseWaitFor([&] { return (*lease)->Lost(); }, 60s));
  std::vector<std::string> whys = loss.Seen();
  ASSERT_EQ(whys.size(), 1u);
  EXPECT_THAT(whys[0], HasSubstr("expired at "));
}

// Runs starting at the same moment, on a free lease and on an expired one: one of them takes it
// and every other is told who holds it.
TEST_F(CifLeaseDb, OfRunsStartingAtOnceExactlyOneTakesIt) {
  constexpr int kRuns = 4;
  for (bool expired : {false, true}) {
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(expired ? "expired" : "free") + ", round " + std::to_string(round));
      ASSERT_TRUE(DropDaybrook(*peer));
      // Expired two seconds after the start of 1970, so it can be taken over whatever the clock
      // says.
      if (expired) writeLease(3, "railhost-b pid 4242", 1000, 2000);

      // Each thread fills its own element and the vector does not grow, so no lock is needed. The
      // leases stay here until the round ends: given back earlier, the winner's could be taken by
      // a slower run and there would be two winners.
      std::vector<std::optional<dyb::Result<std::unique_ptr<CifLease>>>> results(kRuns);
      std::latch start(kRuns);
      std::vector<std::thread> runs;
      for (int i = 0; i < kRuns; ++i) {
        runs.emplace_back([&, i] {
          // Holds every thread until all have started, so that the attempts really meet.
          start.arrive_and_wait();
          results[i].emplace(AcquireCifLease());
        });
      }
      for (std::thread& t : runs) t.join();

      int won = 0;
      for (const auto& r : results) {
        if (r->Ok()) {
          ++won;
        } else {
          // rfind with position 0 looks at the start only, so a result of 0 means the message
          // begins with this text. Even on the expired lease the losers are told of the winner,
          // not of railhost-b.
          EXPECT_EQ(r->Error().rfind(kHeld + thisOwner() + ", until ", 0), 0u) << r->Error();
        }
      }
      EXPECT_EQ(won, 1);
      // The winner's taking is the only one left: term 1 on a free lease, 3 + 1 = 4 after the
      // expired one.
      EXPECT_EQ(terms(), std::vector<int64_t>{expired ? 4 : 1});
    }
  }
}

}  // namespace
