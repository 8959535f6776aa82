#include "dbAccess/cif_lease.h"

#include <mongoc/mongoc.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <ctime>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "dbAccess/bson_text.h"
#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "log/log.h"
#include "pkg/database/document.h"

namespace {

// The server's code for a duplicate key: here, another run took this term first.
constexpr uint32_t kDuplicateKey = 11000;
// A run that loses a term to another reads again and is told who holds it; it goes round again
// only when the winner had already given it back, so a few rounds are plenty.
constexpr int kRounds = 3;

constexpr const char* kHeldText = "another planwright-cif run holds the import lease: ";

struct LeaseTerm {
  int64_t Term = 0;
  std::string Owner;
  std::string Token;
  int64_t SinceMillis = 0;
  int64_t ExpiresMillis = 0;
  bool Released = false;

  bool HeldAt(int64_t nowMillis) const { return !Released && ExpiresMillis > nowMillis; }
};

int64_t utcNowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// "2025-05-19T02:31:05Z".
std::string timeText(int64_t millis) {
  std::time_t secs = static_cast<std::time_t>(millis / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string ownerText() {
  char host[HOST_NAME_MAX + 1] = {};
  if (::gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
    return "unknown host pid " + std::to_string(::getpid());
  }
  return std::string(host) + " pid " + std::to_string(::getpid());
}

std::string randomToken() {
  std::random_device random;
  std::string token;
  char part[9];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(random()));
    token += part;
  }
  return token;
}

std::string heldText(const LeaseTerm& t) {
  return kHeldText + t.Owner + ", until " + timeText(t.ExpiresMillis);
}

// The taking with the highest term, if any; documents without an int64 "_id" are not the
// lease's.
dyb::Result<std::optional<LeaseTerm>> readLatest(mongoc_collection_t* coll) {
  database::Document all;
  OwnedCursor cursor(mongoc_collection_find_with_opts(coll, all.get(), nullptr, nullptr));
  std::optional<LeaseTerm> latest;
  const bson_t* doc = nullptr;
  while (mongoc_cursor_next(cursor.get(), &doc)) {
    bson_iter_t it;
    if (!bson_iter_init_find(&it, doc, "_id") || !BSON_ITER_HOLDS_INT64(&it)) continue;
    LeaseTerm t;
    t.Term = bson_iter_int64(&it);
    if (latest && latest->Term >= t.Term) continue;
    bson_iter_init(&it, doc);
    while (bson_iter_next(&it)) {
      std::string_view key = bson_iter_key(&it);
      if (key == "owner") {
        t.Owner = TextAt(it);
      } else if (key == "token") {
        t.Token = TextAt(it);
      } else if (key == "since" && BSON_ITER_HOLDS_DATE_TIME(&it)) {
        t.SinceMillis = bson_iter_date_time(&it);
      } else if (key == "expires" && BSON_ITER_HOLDS_DATE_TIME(&it)) {
        t.ExpiresMillis = bson_iter_date_time(&it);
      } else if (key == "released") {
        t.Released = true;
      }
    }
    latest = std::move(t);
  }
  bson_error_t err{};
  if (mongoc_cursor_error(cursor.get(), &err)) return dyb::Fail(redactSecrets(err.message));
  return latest;
}

void appendTermFilter(bson_t* filter, int64_t term, const std::string& token) {
  BSON_APPEND_INT64(filter, "_id", term);
  AppendText(filter, "token", token);
}

// Sets a date on this holder's own taking, and no one else's.
dyb::Result<> setDate(mongoc_collection_t* coll, int64_t term, const std::string& token,
                      const char* key, int64_t millis) {
  database::Document filter;
  appendTermFilter(filter.get(), term, token);
  database::Document update;
  bson_t set;
  bson_append_document_begin(update.get(), "$set", -1, &set);
  BSON_APPEND_DATE_TIME(&set, key, millis);
  bson_append_document_end(update.get(), &set);
  bson_error_t err{};
  if (!mongoc_collection_update_one(coll, filter.get(), update.get(), nullptr, nullptr, &err)) {
    return dyb::Fail(redactSecrets(err.message));
  }
  return {};
}

// Marked, not removed: the highest term must stay, or a run that read it before could take it
// again beside the next holder.
dyb::Result<> giveBack(mongoc_collection_t* coll, int64_t term, const std::string& token) {
  return setDate(coll, term, token, "released", utcNowMillis());
}

// The takings before term are over; left behind they would only be read again.
void removeEarlier(mongoc_collection_t* coll, int64_t term) {
  database::Document filter;
  bson_t cond;
  bson_append_document_begin(filter.get(), "_id", -1, &cond);
  BSON_APPEND_INT64(&cond, "$lt", term);
  bson_append_document_end(filter.get(), &cond);
  bson_error_t err{};
  if (!mongoc_collection_delete_many(coll, filter.get(), nullptr, nullptr, &err)) {
    Msg.Debug("Unable to remove the earlier CIF import leases: ", redactSecrets(err.message));
  }
}

dyb::Failure cannotTake(const std::string& why) {
  return dyb::Fail("cannot take the import lease: " + why);
}

}  // namespace

dyb::Result<std::unique_ptr<CifLease>> AcquireCifLease(const CifLeaseOptions& options) {
  if (options.RenewEvery.count() <= 0 || options.RenewEvery >= options.Length) {
    return cannotTake("it must be renewed more often than it lasts");
  }
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kCifLeaseCollection);
  if (!c) return cannotTake(c.Error());
  mongoc_collection_t* coll = c->Coll.get();
  const std::string owner = ownerText();
  const std::string token = randomToken();

  for (int round = 0; round < kRounds; ++round) {
    dyb::Result<std::optional<LeaseTerm>> latest = readLatest(coll);
    if (!latest) return cannotTake(latest.Error());
    const int64_t now = utcNowMillis();
    if (*latest && (*latest)->HeldAt(now)) return dyb::Fail(heldText(**latest));

    const int64_t term = *latest ? (*latest)->Term + 1 : 1;
    const int64_t expires = now + options.Length.count();
    database::Document doc;
    BSON_APPEND_INT64(doc.get(), "_id", term);
    AppendText(doc.get(), "owner", owner);
    AppendText(doc.get(), "token", token);
    BSON_APPEND_DATE_TIME(doc.get(), "since", now);
    BSON_APPEND_DATE_TIME(doc.get(), "expires", expires);
    bson_error_t err{};
    if (!mongoc_collection_insert_one(coll, doc.get(), nullptr, nullptr, &err)) {
      if (err.code == kDuplicateKey) continue;  // taken first by another run: read who
      return cannotTake(redactSecrets(err.message));
    }

    // A run held up for a whole lease between reading and writing may have written a term that
    // a later holder had already removed: only the highest term is the lease.
    dyb::Result<std::optional<LeaseTerm>> check = readLatest(coll);
    if (!check || !*check || (*check)->Term != term || (*check)->Token != token) {
      if (auto back = giveBack(coll, term, token); !back) {
        Msg.Warn("Unable to give back the CIF import lease: ", back.Error());
      }
      if (!check) return cannotTake(check.Error());
      if (*check && (*check)->HeldAt(utcNowMillis())) return dyb::Fail(heldText(**check));
      continue;
    }
    if (*latest && !(*latest)->Released) {
      Msg.Info("Took over the CIF import lease of ", (*latest)->Owner, ", which expired at ",
               timeText((*latest)->ExpiresMillis));
    }
    removeEarlier(coll, term);
    Msg.Debug("Holding the CIF import lease as ", owner, ", term ", term);
    return std::unique_ptr<CifLease>(new CifLease(options, owner, token, term, expires));
  }
  return cannotTake("other runs are taking it at the same moment");
}

CifLease::CifLease(CifLeaseOptions options, std::string owner, std::string token, int64_t term,
                   int64_t expiresMillis)
    : options_(std::move(options)),
      owner_(std::move(owner)),
      token_(std::move(token)),
      term_(term),
      heldUntilMillis_(expiresMillis) {
  renewer_ = std::thread([this] { renewLoop(); });
}

CifLease::~CifLease() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  stopping_.notify_all();
  renewer_.join();
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kCifLeaseCollection);
  dyb::Result<> back = c ? giveBack(c->Coll.get(), term_, token_) : dyb::Fail(c.Error());
  if (!back) {
    Msg.Warn("Unable to give back the CIF import lease: ", back.Error());
    return;
  }
  Msg.Debug("Gave back the CIF import lease");
}

// Renews at fixed times from the taking, so that a slow renewal does not push the next one
// towards the expiry.
void CifLease::renewLoop() {
  auto next = std::chrono::steady_clock::now() + options_.RenewEvery;
  std::unique_lock<std::mutex> g(lock_);
  while (!stopping_.wait_until(g, next, [this] { return stop_; })) {
    g.unlock();
    renewOnce();
    g.lock();
    if (lost_.load()) return;
    next = std::max(next + options_.RenewEvery, std::chrono::steady_clock::now());
  }
}

// A renewal counts only when it is done before the lease it renews would have expired: past
// that, another run may have found it expired and taken it over meanwhile.
void CifLease::renewOnce() {
  const int64_t start = utcNowMillis();
  if (start >= heldUntilMillis_) {
    lose("it expired at " + timeText(heldUntilMillis_) + " before it could be renewed");
    return;
  }
  dyb::Result<LeasedCollection> c = LeasedCollection::Open(kCifLeaseCollection);
  if (!c) {
    Msg.Warn("Unable to renew the CIF import lease: ", c.Error());
    return;
  }
  if (auto renewed =
          setDate(c->Coll.get(), term_, token_, "expires", start + options_.Length.count());
      !renewed) {
    Msg.Warn("Unable to renew the CIF import lease: ", renewed.Error());
    return;
  }
  // The update says only that it found this holder's taking; whether a later one exists, and
  // what others now read, only a read tells.
  dyb::Result<std::optional<LeaseTerm>> latest = readLatest(c->Coll.get());
  if (!latest) {
    Msg.Warn("Unable to renew the CIF import lease: ", latest.Error());
    return;
  }
  if (!*latest || (*latest)->Term < term_) {
    lose("it is no longer stored");
    return;
  }
  const LeaseTerm& held = **latest;
  if (held.Term != term_ || held.Token != token_) {
    lose("another run took it over: " + held.Owner + ", since " + timeText(held.SinceMillis));
    return;
  }
  if (utcNowMillis() >= heldUntilMillis_) {
    lose("it was renewed only after it had expired at " + timeText(heldUntilMillis_));
    return;
  }
  heldUntilMillis_ = held.ExpiresMillis;
}

// The flag last, so that whoever sees it sees what the callback did.
void CifLease::lose(const std::string& why) {
  Msg.Error("Lost the CIF import lease: ", why);
  if (options_.OnLost) options_.OnLost(why);
  lost_.store(true);
}
