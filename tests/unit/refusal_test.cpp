// Telling a write the database refused from one it could not make, by the driver's domain and
// code and the server's labels alone; and the escaped form a refused dead letter's texts take.
#include "dbAccess/refusal.h"

#include <gtest/gtest.h>

#include <string>

#include "dbAccess/dead_letters.h"

namespace {

// One row of the table below. The domain and code go to FailureKindOf as they stand, while
// Retryable only picks which reply document is built for the call; Name serves the failure trace.
struct KindCase {
  const char* Name;
  uint32_t Domain;
  uint32_t Code;
  bool Retryable;  // the reply carries the label "RetryableWriteError"
  FailureKind Want;
};

// Three answers are possible. Refused means the server or driver named something wrong with the
// write itself, RefusedIfUp covers server codes 1 and 8, which leave the cause open, and Outage
// takes the rest, including a server code on no list (424242).
TEST(Refusal, KindFollowsTheDomainCodeAndLabels) {
  using enum FailureKind;
  // Domain, label and code all count. Code 2 shows it: from the server without the label it is
  // Refused, with the label it is Outage, and under the client's domain it is Outage again. A new
  // code therefore needs its domain stated and, if it is a refusal, a labelled row too.
  const KindCase cases[] = {
      // What FerretDB gives for its PostgreSQL's refusals, and for that PostgreSQL gone.
      {"internal error", MONGOC_ERROR_SERVER, 1, false, RefusedIfUp},
      {"unknown error", MONGOC_ERROR_SERVER, 8, false, RefusedIfUp},
      {"bad value", MONGOC_ERROR_SERVER, 2, false, Refused},
      {"document validation", MONGOC_ERROR_SERVER, 121, false, Refused},
      {"duplicate key", MONGOC_ERROR_SERVER, 11000, false, Refused},
      {"key too long", MONGOC_ERROR_SERVER, 17280, false, Refused},
      {"failed to parse", MONGOC_ERROR_SERVER, 9, false, Refused},
      {"type mismatch", MONGOC_ERROR_SERVER, 14, false, Refused},
      {"invalid BSON", MONGOC_ERROR_SERVER, 22, false, Refused},
      {"dollar-prefixed field name", MONGOC_ERROR_SERVER, 52, false, Refused},
      {"invalid _id field", MONGOC_ERROR_SERVER, 53, false, Refused},
      {"empty field name", MONGOC_ERROR_SERVER, 56, false, Refused},
      {"dotted field name", MONGOC_ERROR_SERVER, 57, false, Refused},
      {"document over 16 MiB, at the server", MONGOC_ERROR_SERVER, 10334, false, Refused},
      {"document over 16 MiB, at the driver", MONGOC_ERROR_BSON, MONGOC_ERROR_BSON_INVALID, false,
       Refused},
      // A refusal's code with the retryable label is the server's word that it will pass.
      {"internal error, labelled retryable", MONGOC_ERROR_SERVER, 1, true, Outage},
      {"bad value, labelled retryable", MONGOC_ERROR_SERVER, 2, true, Outage},
      {"not primary", MONGOC_ERROR_SERVER, 10107, false, Outage},
      {"not primary, no secondary ok", MONGOC_ERROR_SERVER, 13435, false, Outage},
      {"primary stepped down", MONGOC_ERROR_SERVER, 189, false, Outage},
      {"shutdown in progress", MONGOC_ERROR_SERVER, 91, false, Outage},
      {"interrupted at shutdown", MONGOC_ERROR_SERVER, 11600, false, Outage},
      {"exceeded time limit", MONGOC_ERROR_SERVER, 262, false, Outage},
      {"max time expired", MONGOC_ERROR_SERVER, 50, false, Outage},
      {"network timeout", MONGOC_ERROR_SERVER, 89, false, Outage},
      {"host unreachable", MONGOC_ERROR_SERVER, 6, false, Outage},
      {"unauthorized", MONGOC_ERROR_SERVER, 13, false, Outage},
      {"a code of no list", MONGOC_ERROR_SERVER, 424242, false, Outage},
      {"server selection", MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
       false, Outage},
      {"socket", MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_SOCKET, false, Outage},
      {"connect", MONGOC_ERROR_STREAM, MONGOC_ERROR_STREAM_CONNECT, false, Outage},
      {"login", MONGOC_ERROR_CLIENT, MONGOC_ERROR_CLIENT_AUTHENTICATE, false, Outage},
      {"write concern", MONGOC_ERROR_WRITE_CONCERN, 64, false, Outage},
      // A server error's code in another domain is not the server's refusal.
      {"code 2 of the client", MONGOC_ERROR_CLIENT, 2, false, Outage},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The label sits in an array under "errorLabels"; the other reply has no such field at all, so
    // those rows also cover a reply without labels.
    bson_t* reply = c.Retryable
                        ? BCON_NEW("errorLabels", "[", BCON_UTF8("RetryableWriteError"), "]")
                        : BCON_NEW("insertedCount", BCON_INT32(0));
    EXPECT_EQ(FailureKindOf(c.Domain, c.Code, reply), c.Want);
    // BCON_NEW allocates the document and the caller owns it. The check above is an EXPECT, which
    // carries on after a failure, so the reply is freed on each turn.
    bson_destroy(reply);
  }
  // With no reply there are no labels to read, and the domain and code decide alone.
  EXPECT_EQ(FailureKindOf(MONGOC_ERROR_SERVER, 2, nullptr), FailureKind::Refused);
}

// Text that is valid UTF-8 without a NUL comes back byte for byte. Otherwise each offending byte
// becomes \x and two lower-case hex digits, and valid characters around it stay.
TEST(Refusal, StorableTextEscapesOnlyWhatAServerMayRefuse) {
  struct Case {
    const char* Name;
    // Strings rather than char pointers, because an input may hold a NUL, and a pointer would lose
    // the length beyond it.
    std::string In, Want;
  };
  // Backslashes are doubled only in text that has something to escape. The four bytes backslash,
  // NUL, C3, A9 become two backslashes, \x00 and the untouched C3 A9, whereas a plain text already
  // containing \x00 is left alone. Inputs with a NUL give their length, since construction from a
  // bare literal would stop at the NUL.
  const Case cases[] = {
      {"plain text is kept", "Unknown transaction type: Amend", "Unknown transaction type: Amend"},
      {"a backslash in plain text is kept", R"(C:\x00 \ )", R"(C:\x00 \ )"},
      {"UTF-8 is kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x86",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x86"},
      {"a NUL", std::string("Cr\0eate", 7), R"(Cr\x00eate)"},
      {"a NUL beside a backslash and UTF-8", std::string("\\\0\xc3\xa9", 4),
       R"(\\\x00)"
       "\xc3\xa9"},
      {"a lone continuation byte", "a\x80z", R"(a\x80z)"},
      {"an invalid lead byte", "\xff\xfe", R"(\xff\xfe)"},
      {"a character cut short", "ab\xe2\x82", R"(ab\xe2\x82)"},
      {"an overlong NUL", "\xc0\x80", R"(\xc0\x80)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(StorableText(c.In), c.Want);
  }
}

}  // namespace
