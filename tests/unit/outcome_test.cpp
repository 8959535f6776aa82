// How each outcome of a message closes, in-process, with no broker and no database: its
// closing entry, the key line of a failed delete, the counters it adds to, its dead letter, and
// whether the durable mode acknowledges it. With dead letters on and no database client, every
// letter's write fails, which is the one way a final outcome becomes one that is not.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "helpers/config_loader.h"
#include "helpers/metrics.h"
#include "support/log_capture.h"
#include "support/loopback.h"
#include "support/prometheus_peer.h"
#include "vstp/dead_letters.h"
#include "vstp/handler.h"

namespace {

// The counters an outcome may add to, as the scrape shows them.
const char* const kInsertOk = R"(planwright_database_writes_total{operation="insert",result="ok"})";
const char* const kInsertError =
    R"(planwright_database_writes_total{operation="insert",result="error"})";
const char* const kDeleteOk = R"(planwright_database_writes_total{operation="delete",result="ok"})";
const char* const kDeleteError =
    R"(planwright_database_writes_total{operation="delete",result="error"})";
// These strings are searched for in the scrape's text as they stand, so label names, quotes and
// spelling must match the output exactly. A misspelt one would read as 0 and never as an error.
const char* const kCreate = R"(planwright_messages_total{transaction="create"})";
const char* const kDelete = R"(planwright_messages_total{transaction="delete"})";
const char* const kUpdate = R"(planwright_messages_total{transaction="update"})";
const char* const kUnknown = R"(planwright_messages_total{transaction="unknown"})";
const char* const kAlreadyStored = "planwright_entries_already_stored_total";
const char* const kTooLarge = R"(planwright_messages_dropped_total{reason="too_large"})";
const char* const kTooManyHeaders =
    R"(planwright_messages_dropped_total{reason="too_many_headers"})";
// Only a letter written counts; every letter here fails.
const char* const kKept = R"(planwright_dead_letters_total{reason="unknown_transaction_type"})";
// Every series here is compared after each case, so an outcome that adds to a counter its row does
// not list fails too. A counter used in a row must also stand here: otherwise the expected map
// gets a key that counters() never returns, and the two differ.
const char* const kAll[] = {kInsertOk,      kInsertError, kDeleteOk,       kDeleteError,
                            kCreate,        kDelete,      kUpdate,         kUnknown,
                            kAlreadyStored, kTooLarge,    kTooManyHeaders, kKept};

// The service's metrics, served once for the whole program on a free loopback port.
int metricsPort() {
  // A static local, so InitMetrics runs on the first call and later calls only return the port.
  // The counters therefore run on through all the tests of the program.
  static const int port = [] {
    Configuration cfg;
    const int p = FreeLoopbackPort();
    cfg.MetricsListen = "127.0.0.1:" + std::to_string(p);
    InitMetrics(cfg);
    return p;
  }();
  return port;
}

// Each counter's value; one not yet shown (a drop reason before its first) is 0.
std::map<std::string, double> counters() {
  std::string body;
  // An EXPECT and not an ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns one.
  EXPECT_EQ(HttpGet(metricsPort(), "/metrics", &body), 200);
  std::map<std::string, double> values;
  for (const char* name : kAll) {
    // The space ends the name, so a longer name with the same beginning does not match.
    const std::string series = std::string(name) + " ";
    // The newline ties the match to the start of a line; without it, a comment line of the
    // Prometheus text format that mentions the name could be taken for the sample.
    size_t at = body.find("\n" + series);
    // Skips the newline, the name and the space, so stod starts at the value and stops at the
    // line's end. For the 39 bytes of kAlreadyStored that is 41 bytes past the match.
    values[name] = at == std::string::npos ? 0 : std::stod(body.substr(at + 1 + series.size()));
  }
  return values;
}

// Without arguments, an ordinary message that was read whole. With a limit, one the reader
// skipped, where size is in that limit's own unit: 1048577 is bytes for Body, 257 is a number of
// headers for Headers. The message-id is what the closing entries quote.
stomp::Item message(stomp::Limit skipped = stomp::Limit::None, size_t size = 0) {
  stomp::Item item;
  item.Message.Command = "MESSAGE";
  item.Message.Headers = {{"message-id", "m-1"}, {"destination", "/topic/VSTP_ALL"}};
  // Only a body over its limit is lost; a message with too many headers keeps its body here.
  item.Message.Body = skipped == stomp::Limit::Body ? "" : "{}";
  item.Skipped = skipped;
  item.SkippedSize = size;
  item.BodyDropped = skipped == stomp::Limit::Body;
  item.BodyLength = size;
  return item;
}

// For a message whose type led to no action. The type is quoted in the closing entry, and is empty
// for an unreadable message, whose entry then ends after the colon and space. The error is set but
// must not show up in the log.
Handled unknown(Outcome result, const char* type) {
  Handled h = HandledAs(result);
  h.Type = type;
  h.Error = "The JSON element does not have the requested type.";
  return h;
}

// Serves both the failed and the refused delete. The key is what the line on standard output is
// made from, its date shown as midnight UTC. The error reaches the log only when the delete was
// refused: the row for a plain failure carries the same text and expects no trace of it.
Handled failedDelete(Outcome result = Outcome::DeleteFailed) {
  Handled h = HandledAs(result);
  h.Key = {"C12345", database::InstantFromDate(2024, 3, 25), "O"};
  h.Error = "ERROR: unsupported Unicode escape sequence (SQLSTATE 22P05)";
  return h;
}

// Has no key, as an insert prints nothing on standard output. Its error is expected at the end of
// the "refused by the database" entry, after the message id.
Handled refusedInsert() {
  Handled h = HandledAs(Outcome::InsertRefused);
  h.Error = "ERROR: index row requires 10048 bytes, maximum size is 8191 (SQLSTATE 54000)";
  return h;
}

struct OutcomeCase {
  const char* Name;
  Handled In;
  stomp::Item Item;
  bool Letters;  // KeepDeadLetters
  // Level and text of each entry, in order. The comparison is exact, so an entry too many fails as
  // surely as a missing one, and an empty list means that nothing may be logged.
  std::vector<std::string> Lines;
  std::string Out;  // standard output
  // Each of these goes up by one, and the rest of kAll must not move.
  std::vector<const char*> Counts;
  // What CloseMessage returns. It differs from the outcome put in when a dead letter was due and
  // could not be written.
  Outcome Closed;
  // Follows from the outcome returned, not from the one put in.
  bool Acked;
};

TEST(Outcome, EachClosesWithItsEntryCountersLetterAndAck) {
  // Expected after the outcome's own entry, wherever a letter is due: there is no database client
  // to write it.
  const std::string letterFailed =
      "ERROR Unable to insert dead letter to database: client is disconnected";
  // Rows with letters off and on are best read in pairs. A refused insert with letters off logs
  // the refusal with its reason and is acknowledged. With letters on, the failed letter's entry
  // stands in place of that one, the outcome becomes DeadLetterFailed and the message is not
  // acknowledged, while the counters are the same in both.
  const OutcomeCase cases[] = {
      {"stored",
       HandledAs(Outcome::Stored),
       message(),
       false,
       {"INFO Database entry created"},
       "",
       {kCreate, kInsertOk},
       Outcome::Stored,
       true},
      {"already stored",
       HandledAs(Outcome::AlreadyStored),
       message(),
       false,
       {"INFO Database entry already stored"},
       "",
       {kCreate, kAlreadyStored},
       Outcome::AlreadyStored,
       true},
      {"deleted",
       HandledAs(Outcome::Deleted),
       message(),
       false,
       {"INFO Database entry deleted"},
       "",
       {kDelete, kDeleteOk},
       Outcome::Deleted,
       true},
      {"update",
       HandledAs(Outcome::UpdateLogged),
       message(),
       false,
       {},
       "",
       {kUpdate},
       Outcome::UpdateLogged,
       true},
      {"unknown type",
       unknown(Outcome::UnknownType, "create"),
       message(),
       false,
       {"ERROR Unknown transaction type: create"},
       "",
       {kUnknown},
       Outcome::UnknownType,
       true},
      {"unreadable",
       unknown(Outcome::Unreadable, ""),
       message(),
       false,
       {"ERROR Unknown transaction type: "},
       "",
       {kUnknown},
       Outcome::Unreadable,
       true},
      {"too large",
       HandledAs(Outcome::Skipped),
       message(stomp::Limit::Body, 1048577),
       false,
       {"ERROR STOMP message too large, dropped: message-id m-1, 1048577 bytes"},
       "",
       {kTooLarge},
       Outcome::Skipped,
       true},
      {"too many headers",
       HandledAs(Outcome::Skipped),
       message(stomp::Limit::Headers, 257),
       false,
       {"ERROR STOMP message with too many headers, dropped: message-id m-1, 257 headers"},
       "",
       {kTooManyHeaders},
       Outcome::Skipped,
       true},
      // The failed stored check is a WriteFailed too, so it counts as a failed insert.
      {"write failed",
       HandledAs(Outcome::WriteFailed),
       message(),
       false,
       {"ERROR Database entry failed, skipped service"},
       "",
       {kCreate, kInsertError},
       Outcome::WriteFailed,
       false},
      {"delete failed",
       failedDelete(),
       message(),
       false,
       {"ERROR Database deletion failed, skipped deletion"},
       "{TrainUid:C12345 ScheduleStartDate:2024-03-25 00:00:00 +0000 UTC StpIndicator:O}\n",
       {kDelete, kDeleteError},
       Outcome::DeleteFailed,
       false},
      // Not written, since the connection may be gone: left for the broker to send again.
      {"withheld",
       HandledAs(Outcome::Withheld),
       message(),
       false,
       {"ERROR STOMP connection may be lost, entry left for redelivery"},
       "",
       {},
       Outcome::Withheld,
       false},
      {"withheld, letters on",
       HandledAs(Outcome::Withheld),
       message(),
       true,
       {"ERROR STOMP connection may be lost, entry left for redelivery"},
       "",
       {},
       Outcome::Withheld,
       false},
      // Refused, so final: logged with its message id and the database's reason, or kept.
      {"insert refused",
       refusedInsert(),
       message(),
       false,
       {"ERROR Database entry failed, skipped service",
        "ERROR Message refused by the database, dropped: message-id m-1, ERROR: index row "
        "requires 10048 bytes, maximum size is 8191 (SQLSTATE 54000)"},
       "",
       {kCreate, kInsertError},
       Outcome::InsertRefused,
       true},
      {"delete refused",
       failedDelete(Outcome::DeleteRefused),
       message(),
       false,
       {"ERROR Database deletion failed, skipped deletion",
        "ERROR Message refused by the database, dropped: message-id m-1, ERROR: unsupported "
        "Unicode escape sequence (SQLSTATE 22P05)"},
       "{TrainUid:C12345 ScheduleStartDate:2024-03-25 00:00:00 +0000 UTC StpIndicator:O}\n",
       {kDelete, kDeleteError},
       Outcome::DeleteRefused,
       true},
      // With dead letters on, what is not used is final only once its letter is written.
      {"unknown type, letter failed",
       unknown(Outcome::UnknownType, "Upsert"),
       message(),
       true,
       {"ERROR Unknown transaction type: Upsert", letterFailed},
       "",
       {kUnknown},
       Outcome::DeadLetterFailed,
       false},
      {"unreadable, letter failed",
       unknown(Outcome::Unreadable, ""),
       message(),
       true,
       {"ERROR Unknown transaction type: ", letterFailed},
       "",
       {kUnknown},
       Outcome::DeadLetterFailed,
       false},
      {"too large, letter failed",
       HandledAs(Outcome::Skipped),
       message(stomp::Limit::Body, 2000000),
       true,
       {"ERROR STOMP message too large, dropped: message-id m-1, 2000000 bytes", letterFailed},
       "",
       {kTooLarge},
       Outcome::DeadLetterFailed,
       false},
      {"insert refused, letter failed",
       refusedInsert(),
       message(),
       true,
       {"ERROR Database entry failed, skipped service", letterFailed},
       "",
       {kCreate, kInsertError},
       Outcome::DeadLetterFailed,
       false},
      // Dead letters on change nothing for an outcome that keeps none.
      {"stored, letters on",
       HandledAs(Outcome::Stored),
       message(),
       true,
       {"INFO Database entry created"},
       "",
       {kCreate, kInsertOk},
       Outcome::Stored,
       true},
      {"write failed, letters on",
       HandledAs(Outcome::WriteFailed),
       message(),
       true,
       {"ERROR Database entry failed, skipped service"},
       "",
       {kCreate, kInsertError},
       Outcome::WriteFailed,
       false},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A global that CloseMessage depends on, so it is set before the call and put back to false
    // afterwards; a value left on would leak into later tests.
    KeepDeadLetters = c.Letters;
    // Counters are never reset between cases, so each case is measured against its own start. The
    // scrape comes before the captures because the first one also starts the metrics server, and
    // nothing that may log belongs to the case.
    const std::map<std::string, double> before = counters();
    LogCapture log;
    testing::internal::CaptureStdout();
    const Outcome closed = CloseMessage(c.In, c.Item);
    // Both captures end before the first expectation, so that a failure's message goes to the real
    // output and is not swallowed.
    const std::string out = testing::internal::GetCapturedStdout();
    log.Stop();
    KeepDeadLetters = false;
    EXPECT_EQ(log.Lines(), c.Lines);
    EXPECT_EQ(out, c.Out);
    EXPECT_EQ(closed, c.Closed);
    // An unknown type with letters on shows the difference: UnknownType alone would be final, but
    // DeadLetterFailed is returned, and that is not.
    EXPECT_EQ(ClosingOf(closed).Final, c.Acked);
    std::map<std::string, double> want = before;
    // A stored message, for example, raises kCreate and kInsertOk by one each and leaves the other
    // ten as they were.
    for (const char* name : c.Counts) want[name] += 1;
    // A second scrape, compared as a whole map. Whole numbers of this size are exact as doubles,
    // so plain equality will do.
    EXPECT_EQ(counters(), want);
  }
}

// The default mode acknowledges nothing, so a refusal closes there as the failed write it
// always was, with that write's entries alone.
TEST(Outcome, TheDefaultModeClosesARefusalAsAFailedWrite) {
  struct Mapped {
    const char* Name;
    Handled In;
    Outcome Want;
  };
  // The third row shows that InDefaultMode changes refusals and passes a stored message through as
  // it is.
  for (const Mapped& c :
       {Mapped{"insert", refusedInsert(), Outcome::WriteFailed},
        Mapped{"delete", failedDelete(Outcome::DeleteRefused), Outcome::DeleteFailed},
        Mapped{"stored", HandledAs(Outcome::Stored), Outcome::Stored}}) {
    SCOPED_TRACE(c.Name);
    // Letters on must make no difference here: the refusal has already become a failed write,
    // which keeps no letter, so DeadLetterFailed cannot come out.
    for (bool letters : {false, true}) {
      KeepDeadLetters = letters;
      LogCapture log;
      testing::internal::CaptureStdout();
      // The mapping has to come before the closing. Closed as it stands, a refusal would log the
      // database's reason or try to write a letter, and end as InsertRefused or DeadLetterFailed.
      const Outcome closed = CloseMessage(InDefaultMode(c.In), message());
      // The text is not needed, but the call is: it ends the capture, and GoogleTest allows only
      // one capture of standard output at a time, so the next round would abort without it.
      testing::internal::GetCapturedStdout();
      log.Stop();
      KeepDeadLetters = false;
      EXPECT_EQ(closed, c.Want);
      // Looks for words of the two entries that only the durable mode's closing may add, "Message
      // refused by the database" and "Unable to insert dead letter".
      for (const std::string& line : log.Lines()) {
        EXPECT_EQ(line.find("refused"), std::string::npos) << line;
        EXPECT_EQ(line.find("dead letter"), std::string::npos) << line;
      }
    }
  }
}

}  // namespace
