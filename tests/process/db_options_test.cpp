// Connection options against FerretDB: TLS with the service's own CA file, a one-member replica
// set reached through a seed list, and options the driver refuses or does not know.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "support/service.h"

using namespace std::chrono_literals;

namespace {

// A self-signed certificate for 127.0.0.1 and its key, made by openssl in dir.
bool makeCertificate(const std::string& dir, std::string* err) {
  ChildProcess openssl;
  ChildOptions opts;
  opts.Binary = "openssl";
  opts.Args = {"req",
               "-x509",
               "-newkey",
               "ec",
               "-pkeyopt",
               "ec_paramgen_curve:prime256v1",
               "-nodes",
               "-days",
               "2",
               "-subj",
               "/CN=127.0.0.1",
               "-addext",
               "subjectAltName=IP:127.0.0.1",
               "-keyout",
               dir + "/key.pem",
               "-out",
               dir + "/cert.pem"};
  opts.InheritPathHome = true;
  if (!openssl.Start(opts, err)) return false;
  if (openssl.WaitExit(30s) != 0) {
    *err = "openssl failed: " + openssl.Output(Stream::Err);
    return false;
  }
  return true;
}

// The time of day, in milliseconds, of the first log entry whose message starts with text;
// -1 when there is none. The service's entries start "2024-03-25T12:21:59.123Z".
long long entryMillis(const std::string& log, const std::string& text) {
  const size_t at = log.find("\t" + text);
  if (at == std::string::npos) return -1;
  const size_t line = log.rfind('\n', at) + 1;  // 0 for the first line
  const std::string t = log.substr(line + 11, 12);
  return ((std::stoll(t.substr(0, 2)) * 60 + std::stoll(t.substr(3, 2))) * 60 +
          std::stoll(t.substr(6, 2))) *
             1000 +
         std::stoll(t.substr(9, 3));
}

struct Stopper {
  MongoPeer& Peer;
  ~Stopper() { StopMongo(Peer, SIGKILL); }
};

}  // namespace

TEST(DbOptions, StoresOverTlsAndFailsWithoutTheOptions) {
  SKIP_IF_EXTERNAL_MONGO();
  std::string dir = MakeTempDir("tls");
  std::string err;
  ASSERT_TRUE(makeCertificate(dir, &err)) << err;
  const int tlsPort = FreeLoopbackPort();
  MongoPeer mongo;
  mongo.ExtraArgs = {"--listen-tls=127.0.0.1:" + std::to_string(tlsPort),
                     "--listen-tls-cert-file=" + dir + "/cert.pem",
                     "--listen-tls-key-file=" + dir + "/key.pem"};
  Stopper stopper{mongo};
  ASSERT_TRUE(StartMongo(mongo, &err)) << err;
  ASSERT_TRUE(WaitForLoopbackPort(tlsPort, 10s)) << MongoLog(mongo);

  Environment env = ServiceEnv(mongo, nullptr);
  env["DYB_DB_PORT"] = std::to_string(tlsPort);
  {
    // Plain text to a TLS listener: the first operation fails (quickly, for the test).
    env["DYB_DB_OPTIONS"] = "serverSelectionTimeoutMS=2000";
    ChildProcess service;
    StartService(service, env);
    EXPECT_TRUE(service.WaitForOutput(Stream::Err, "Unable to push version to database: ", 30s))
        << service.Output(Stream::Err);
    EXPECT_EQ(FindDocuments(mongo.Uri, "versions", "{}").size(), 0u);
    // The index step takes the version step's failure to find a server rather than wait the
    // 2 seconds out again.
    const std::string index = "Unable to ensure timetable index: ";
    ASSERT_TRUE(service.WaitForOutput(Stream::Err, index, 30s)) << service.Output(Stream::Err);
    const std::string log = service.Output(Stream::Err);
    constexpr long long kDay = 24 * 3600 * 1000;
    const long long version = entryMillis(log, "Unable to push version to database: ");
    EXPECT_LT((entryMillis(log, index) - version + kDay) % kDay, 1000) << log;
  }
  env["DYB_DB_OPTIONS"] = "tls=true&tlsCAFile=" + dir + "/cert.pem";
  ChildProcess service;
  StartService(service, env);
  EXPECT_TRUE(service.WaitForOutput(Stream::Err, "Version up to date in Database", 30s))
      << service.Output(Stream::Err);
  EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "versions", R"({"component":"mq-client"})", 1, 10s), 1);
  ASSERT_TRUE(SignalService(service, SIGTERM));
  EXPECT_EQ(service.WaitExit(30s), 1);
  EXPECT_TRUE(service.WaitForOutput(Stream::Err, "MongoDB client disconnected.", 1s))
      << service.Output(Stream::Err);
}

// The first seed is a closed port; the driver finds the set's primary through the second.
TEST(DbOptions, ReplicaSetThroughASeedList) {
  SKIP_IF_EXTERNAL_MONGO();
  MongoPeer mongo;
  mongo.ExtraArgs = {"--repl-set-name=rs0"};
  Stopper stopper{mongo};
  std::string err;
  ASSERT_TRUE(StartMongo(mongo, &err)) << err;
  BrokerPeer broker;
  ASSERT_TRUE(StartBroker(broker, &err)) << err;

  Environment env = ServiceEnv(mongo, &broker);
  env["DYB_DB_HOST"] = "127.0.0.1:" + std::to_string(RefusingLoopbackPort()) + ",127.0.0.1";
  env["DYB_DB_OPTIONS"] = "replicaSet=rs0";
  ChildProcess service;
  StartService(service, env);
  ASSERT_TRUE(WaitUntilSubscribed(service, broker, 60s)) << service.Output(Stream::Err);
  ASSERT_TRUE(PublishBodies(broker, {Fixture("vstp-create.json")}, &err)) << err;
  EXPECT_EQ(WaitForDocumentCount(mongo.Uri, "timetable", "{}", 1, 30s), 1)
      << service.Output(Stream::Err);
  EXPECT_EQ(FindDocuments(mongo.Uri, "versions", "{}").size(), 1u);
  service.Kill();
  StopBroker(broker, SIGKILL);
}
