// The connection string: what the service refuses at start-up, in which words, and that no
// text it writes ever holds the password. None of these contact a server.
#include <gtest/gtest.h>
#include <mongoc/mongoc.h>

#include <string>

#include "dbAccess/client.h"
#include "dbAccess/pool.h"
#include "support/log_capture.h"

namespace {

// Turns configurations into a connection string with getDbUri and into a pool with newPool, and
// compares any refusal with its exact wording. One table varies user, password, host and port; the
// other varies the host and the option text. The error and the captured log are then searched for
// the password. newPool has two effects that last beyond the pool and that later checks rely on:
// redactSecrets knows the passwords it was given, and the driver's log messages go through the
// service's logger.
Configuration configWith(const std::string& user, const std::string& pass, const std::string& host,
                         const std::string& port) {
  Configuration cfg;
  cfg.DbUser = user;
  cfg.DbPass = pass;
  cfg.DbHost = host;
  cfg.DbPort = port;
  return cfg;
}

// Creates the pool from cfg and destroys it, expecting wantError (empty: a pool). error gets
// the failure's text ("" for a pool).
void expectPool(const Configuration& cfg, const char* wantError, std::string& error) {
  // Lives until the function returns, so a log capture held by the caller covers both creation and
  // destruction.
  dyb::Result<OwnedPool> pool = newPool(cfg);
  // Copied out before the checks, so that the caller can search the text for the password whether
  // or not the pool was created.
  error = pool.Error();
  if (*wantError == '\0') {
    // Ok() alone is not enough: the owned pointer must be non-null too.
    EXPECT_TRUE(pool.Ok() && *pool) << error;
    EXPECT_EQ(error, "");
  } else {
    EXPECT_FALSE(pool.Ok());
    EXPECT_EQ(error, wantError);
  }
}

// One set of credentials and one address, placed in the URI exactly as written. Port is text so
// that signs, spaces and numbers too large for an integer type can be tried.
struct UriCase {
  const char* Name;
  const char* User;
  const char* Pass;
  const char* Host;
  const char* Port;
  const char* Error;  // empty: the pool is created
};
// Test names show the case's name rather than its bytes.
void PrintTo(const UriCase& c, std::ostream* os) { *os << c.Name; }

// The port cases sit on both sides of each limit: 1 and 65535 pass, 0 and 65536 do not. A run of
// digits too long for 64 bits still gets the range error, not the integer one, and leading zeros
// are accepted, so 000027017 works. In ColonInUser, "d:yb" with "Secret-7x" is read as user "d"
// and password "yb:Secret-7x", hence the complaint about the password.
const UriCase kUriCases[] = {
    {"Plain", "dyb", "Secret-7x", "127.0.0.1", "27017", ""},
    {"HostName", "dyb", "Secret-7x", "localhost", "27017", ""},
    {"LowestPort", "dyb", "Secret-7x", "127.0.0.1", "1", ""},
    {"HighestPort", "dyb", "Secret-7x", "127.0.0.1", "65535", ""},
    {"EmptyPassword", "dyb", "", "127.0.0.1", "27017", ""},
    {"EscapedColonInPassword", "dyb", "Sec%3Aret", "127.0.0.1", "27017", ""},
    {"EscapedAtInUser", "d%40yb", "Secret-7x", "127.0.0.1", "27017", ""},
    {"OtherPunctuationInPassword", "dyb", "S?e#c,r e!t", "127.0.0.1", "27017", ""},
    {"ColonInPassword", "dyb", "Sec:ret-7x", "127.0.0.1", "27017",
     "error parsing uri: unescaped colon in password"},
    {"SlashInPassword", "dyb", "Sec/ret-7x", "127.0.0.1", "27017",
     "error parsing uri: unescaped slash in password"},
    {"AtInPassword", "dyb", "Sec@ret-7x", "127.0.0.1", "27017",
     "error parsing uri: unescaped @ sign in password"},
    {"SlashInUser", "d/yb", "Secret-7x", "127.0.0.1", "27017",
     "error parsing uri: unescaped slash in username"},
    {"AtInUser", "d@yb", "Secret-7x", "127.0.0.1", "27017",
     "error parsing uri: unescaped @ sign in username"},
    {"EmptyUser", "", "Secret-7x", "127.0.0.1", "27017",
     "error parsing uri: username required if URI contains user info"},
    // The reader splits the user information at its first colon, so the rest of the user name
    // becomes part of the password.
    {"ColonInUser", "d:yb", "Secret-7x", "127.0.0.1", "27017",
     "error parsing uri: unescaped colon in password"},
    {"PortZero", "dyb", "Secret-7x", "127.0.0.1", "0",
     "error validating uri: port must be in the range [1, 65535]"},
    {"PortTooHigh", "dyb", "Secret-7x", "127.0.0.1", "65536",
     "error validating uri: port must be in the range [1, 65535]"},
    {"PortFarTooHigh", "dyb", "Secret-7x", "127.0.0.1", "99999999999999999999",
     "error validating uri: port must be in the range [1, 65535]"},
    {"PortNotANumber", "dyb", "Secret-7x", "127.0.0.1", "db",
     "error parsing uri: port must be an integer"},
    {"PortEmpty", "dyb", "Secret-7x", "127.0.0.1", "",
     "error parsing uri: port must be an integer"},
    {"PortAllZeros", "dyb", "Secret-7x", "127.0.0.1", "0000",
     "error validating uri: port must be in the range [1, 65535]"},
    {"PortLeadingZeros", "dyb", "Secret-7x", "127.0.0.1", "000027017", ""},
    {"PortNegative", "dyb", "Secret-7x", "127.0.0.1", "-1",
     "error parsing uri: port must be an integer"},
    {"PortWithSign", "dyb", "Secret-7x", "127.0.0.1", "+80",
     "error parsing uri: port must be an integer"},
    {"PortWithSpace", "dyb", "Secret-7x", "127.0.0.1", " 80",
     "error parsing uri: port must be an integer"},
    {"PortWithNewline", "dyb", "Secret-7x", "127.0.0.1", "27017\n",
     "error parsing uri: port must be an integer"},
    // What the driver refuses itself keeps its words, after the same prefix.
    {"BadEscapeInPassword", "dyb", "Sec%zzret", "127.0.0.1", "27017",
     "error parsing uri: Incorrect URI escapes in password"},
    {"EmptyHost", "dyb", "Secret-7x", "", "27017", "error parsing uri: Invalid host string in URI"},
};

class ConnectionString : public testing::TestWithParam<UriCase> {};

TEST_P(ConnectionString, IsAcceptedOrRefusedInTheClientsWords) {
  const UriCase& c = GetParam();
  Configuration cfg = configWith(c.User, c.Pass, c.Host, c.Port);
  // getDbUri neither escapes nor checks anything, so this holds for the refused cases too; the
  // refusal comes from newPool.
  EXPECT_EQ(getDbUri(cfg),
            std::string("mongodb://") + c.User + ":" + c.Pass + "@" + c.Host + ":" + c.Port);
  LogCapture log;
  std::string error;
  expectPool(cfg, c.Error, error);
  log.Stop();
  // Leaves out the empty password: find("") returns 0, never npos, so both checks would fail for
  // it.
  if (std::string(c.Pass).size() > 3) {
    EXPECT_EQ(error.find(c.Pass), std::string::npos) << error;
    EXPECT_EQ(log.Text().find(c.Pass), std::string::npos) << log.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionString, testing::ValuesIn(kUriCases),
                         [](const testing::TestParamInfo<UriCase>& caseInfo) {
                           // GoogleTest needs these names to be unique and made of letters and
                           // digits, which binds the Name of every row.
                           return std::string(caseInfo.param.Name);
                         });

TEST(Redaction, MasksEveryPasswordUsedInEitherForm) {
  // Secrets add up: the first is still masked after the second is remembered.
  rememberSecret("first-Pw91");
  rememberSecret("sec%3Aond");  // the reader decodes it to "sec:ond"
  // Both occurrences are replaced, each by eight asterisks although the password has ten
  // characters, so the mask does not give away the length.
  EXPECT_EQ(redactSecrets("auth failed for first-Pw91 (first-Pw91)"),
            "auth failed for ******** (********)");
  EXPECT_EQ(redactSecrets("Password \"sec:ond\" or sec%3Aond"),
            "Password \"********\" or ********");
  EXPECT_EQ(redactSecrets("nothing secret here"), "nothing secret here");
}

// The driver's own log lines come out as the service's entries, masked, never in the driver's
// own format.
TEST(DriverLog, GoesThroughTheLoggerMasked) {
  Configuration cfg = configWith("dyb", "drv-Secret55", "127.0.0.1", "27017");
  // The pool is a temporary that is gone after this statement; the handler and the remembered
  // password outlast it.
  ASSERT_TRUE(newPool(cfg).Ok());  // installs the handler

  LogCapture log;
  mongoc_log(MONGOC_LOG_LEVEL_ERROR, "cluster", "login with %s refused", "drv-Secret55");
  mongoc_log(MONGOC_LOG_LEVEL_WARNING, "client", "falling back, %s", "drv-Secret55");
  mongoc_log(MONGOC_LOG_LEVEL_DEBUG, "stream", "chatter");
  log.Stop();

  std::vector<std::string> lines = log.Lines();
  // Three messages go in and two come out, as the driver's debug message is dropped.
  ASSERT_EQ(lines.size(), 2u) << log.Text();
  // The driver's error and warning both become DEBUG entries, with the driver's log domain in
  // brackets.
  EXPECT_EQ(lines[0], "DEBUG MongoDB driver (cluster): login with ******** refused");
  EXPECT_EQ(lines[1], "DEBUG MongoDB driver (client): falling back, ********");
  EXPECT_EQ(log.Text().find("drv-Secret55"), std::string::npos);
  EXPECT_EQ(log.Text().find("chatter"), std::string::npos);
}

}  // namespace

namespace {

struct OptionCase {
  const char* Name;
  // May be a list of hosts with ports of their own; the configured port is appended after the
  // whole text.
  const char* Host;
  const char* Options;
  const char* Error;  // empty: the pool is created
  const char* Warn;   // a Warn entry holding this, or empty for no Warn entry
};
// GoogleTest finds this through the argument's type, so it must stay in the same namespace as
// OptionCase.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.Name; }

// A bad value and an unknown name end differently: tls=maybe refuses the pool, while retryWritez
// still gives one and only adds a warning.
const OptionCase kOptionCases[] = {
    {"None", "127.0.0.1", "", "", ""},
    {"ReplicaSet", "127.0.0.1", "replicaSet=rs0", "", ""},
    {"TlsWithCaFile", "127.0.0.1", "tls=true&tlsCAFile=/etc/ssl/certs/ca-certificates.crt", "", ""},
    {"SeedList", "db1:27017,db2:27017,db3", "replicaSet=rs0", "", ""},
    {"SeedListWithoutOptions", "db1:27017,db2", "", "", ""},
    {"BadTlsValue", "127.0.0.1", "tls=maybe",
     "error parsing uri: Unsupported value for \"tls\": \"maybe\"", ""},
    // The driver names it in lower case.
    {"UnknownOption", "127.0.0.1", "replicaSet=rs0&retryWritez=true", "", "\"retrywritez\""},
    // Only what comes before "/?" is checked as user, password, host and port.
    {"ColonAndAtInOptions", "127.0.0.1", "appName=a:b@c/d", "", ""},
    // Read when the first connection is made, so noticed by the first operation.
    {"MissingCaFile", "127.0.0.1", "tls=true&tlsCAFile=/nonexistent/ca.pem", "", ""},
};

class ConnectionOptions : public testing::TestWithParam<OptionCase> {};

TEST_P(ConnectionOptions, AreTheDriversToCheck) {
  const OptionCase& c = GetParam();
  Configuration cfg = configWith("dyb", "Opt-Secret42", c.Host, "27017");
  cfg.DbOptions = c.Options;
  const std::string base = std::string("mongodb://dyb:Opt-Secret42@") + c.Host + ":27017";
  // The "/?" appears only when there are options: "replicaSet=rs0" gives a string ending in
  // ":27017/?replicaSet=rs0", and empty options end it at the port.
  EXPECT_EQ(getDbUri(cfg), *c.Options ? base + "/?" + c.Options : base);
  LogCapture log;
  std::string error;
  expectPool(cfg, c.Error, error);
  log.Stop();
  int warns = 0;
  for (const LogEntry& e : log.Entries()) {
    if (e.Level != "WARN") continue;
    ++warns;
    // When no warning is expected, Warn is empty and this search matches any message; the count
    // after the loop is what catches a stray one.
    EXPECT_NE(e.Message.find(c.Warn), std::string::npos) << e.Message;
  }
  EXPECT_EQ(warns, *c.Warn ? 1 : 0) << log.Text();
  EXPECT_EQ(log.Text().find("Opt-Secret42"), std::string::npos) << log.Text();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectionOptions, testing::ValuesIn(kOptionCases),
                         [](const testing::TestParamInfo<OptionCase>& caseInfo) {
                           return std::string(caseInfo.param.Name);
                         });

TEST(ConnectionOptions, SeedListGivesEveryHost) {
  // Three different ports show where each comes from: db1 and db2 keep their own, and db3 takes
  // the 27017 that getDbUri appends to the end of the list.
  Configuration cfg = configWith("dyb", "pw", "db1:27018,db2:27019,db3", "27017");
  cfg.DbOptions = "replicaSet=rs0";
  mongoc_uri_t* uri = mongoc_uri_new(getDbUri(cfg).c_str());
  ASSERT_NE(uri, nullptr);
  std::vector<std::string> hosts;
  // The host list belongs to uri, so its names are copied into strings before uri is destroyed.
  for (const mongoc_host_list_t* h = mongoc_uri_get_hosts(uri); h; h = h->next) {
    hosts.push_back(h->host_and_port);
  }
  EXPECT_EQ(hosts, (std::vector<std::string>{"db1:27018", "db2:27019", "db3:27017"}));
  EXPECT_STREQ(mongoc_uri_get_replica_set(uri), "rs0");
  mongoc_uri_destroy(uri);
}

TEST(ConnectionOptions, PasswordOptionsAreMaskedToo) {
  Configuration cfg = configWith("dyb", "pw-one", "127.0.0.1", "27017");
  // tls=maybe makes the creation fail, which gives an error text to search for the key file's
  // password.
  cfg.DbOptions = "tls=maybe&tlsCertificateKeyFilePassword=Key-Pw77";
  dyb::Result<OwnedPool> pool = newPool(cfg);
  EXPECT_FALSE(pool.Ok());
  EXPECT_EQ(pool.Error().find("Key-Pw77"), std::string::npos) << pool.Error();
  // The option's password is masked even though no pool came of it, so newPool must remember it on
  // the failing path as well.
  EXPECT_EQ(redactSecrets("key Key-Pw77 refused"), "key ******** refused");
}

}  // namespace
