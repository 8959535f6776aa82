// The lease that lets one planwright-cif run import at a time, on whichever host: kept in the
// database the runs write to, so that two hosts' timers are kept apart as well as two runs on one
// host. A run takes it before it imports, renews it while it lives and gives it back at the end;
// a lease whose run died is taken over once it has expired.
//
// daybrook.cifLease holds one document for each taking of the lease; the one with the highest
// "_id" is the lease. Keys, in this order:
//   "_id"       the term (int64): one more than the highest stored, 1 for the first
//   "owner"     who holds it: "HOST pid PID" (the host name and process id, nothing secret)
//   "token"     32 random hex digits, this holder's alone; renewing and giving back name it
//   "since"     UTC datetime, when this holder took it
//   "expires"   UTC datetime; renewed while the run lives
//   "released"  UTC datetime, once given back
// The lease is held while its "expires" is ahead and it has no "released". Taking it inserts the
// next term; of two runs taking the same term, the database refuses the second (its "_id" is
// taken), which then reads who won. A document is written only by its holder; the holder of a
// later term removes the earlier ones. Giving back marks the document rather than removing it:
// were the highest term removed, a run that had read it could take it again beside the next
// holder. Why not one document, updated on a condition: FerretDB has no transactions, and its
// update reads the document and then writes it back by "_id", so every run taking over the same
// expired lease that way would succeed.
//
// Times are this host's clock in UTC: the database offers no clock of its own to a client.
// Hosts that share the lease are expected to keep NTP time; their clocks' difference is the
// margin by which a lease can be taken over early, or held late.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/result.h"

inline constexpr const char* kCifLeaseCollection = "cifLease";

struct CifLeaseOptions {
  // How long the lease lasts unless renewed, and how often it is renewed (from when it was
  // taken, whatever a renewal's own length): at a third of its length, one renewal may fail and
  // the lease still holds.
  std::chrono::milliseconds Length = std::chrono::seconds(60);
  std::chrono::milliseconds RenewEvery = std::chrono::seconds(20);
  // Called once, on the renewal thread, when the lease is found lost, with why; the run should
  // stop importing. May be empty: Lost() says the same.
  std::function<void(const std::string& why)> OnLost;
};

// A lease held. Renews itself on a thread of its own; destroying it stops that thread and gives
// the lease back. Uses MongoClient: destroy it before CloseMongoClient.
class CifLease {
 public:
  CifLease(const CifLease&) = delete;
  CifLease& operator=(const CifLease&) = delete;
  ~CifLease();

  // "HOST pid PID", as stored.
  const std::string& Owner() const { return owner_; }
  // True once a renewal has found the lease taken over, or could not renew it before it
  // expired (and OnLost has returned).
  bool Lost() const { return lost_.load(); }

 private:
  friend dyb::Result<std::unique_ptr<CifLease>> AcquireCifLease(const CifLeaseOptions& options);
  CifLease(CifLeaseOptions options, std::string owner, std::string token, int64_t term,
           int64_t expiresMillis);
  void renewLoop();
  void renewOnce();
  void lose(const std::string& why);

  const CifLeaseOptions options_;
  const std::string owner_;
  const std::string token_;
  const int64_t term_;
  int64_t heldUntilMillis_;  // the renewal thread's alone once it runs
  std::atomic<bool> lost_{false};
  std::mutex lock_;
  std::condition_variable stopping_;
  bool stop_ = false;  // guarded by lock_
  std::thread renewer_;
};

// Takes the lease when none is held, or the one held has expired. Fails at once when another
// run holds it: "another planwright-cif run holds the import lease: OWNER, until TIME" (TIME as
// "2025-05-19T02:31:05Z"), or with the database's error.
dyb::Result<std::unique_ptr<CifLease>> AcquireCifLease(const CifLeaseOptions& options = {});
