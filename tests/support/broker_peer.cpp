/*
 * Runs a real ActiveMQ broker as a child process for tests, and offers small STOMP helpers that
 * work on plain sockets and frame texts. A start goes from StartBroker through the loopback port
 * helper to startOnce, which writes the configuration for the chosen port, spawns Java and waits
 * until the log shows the connector and a real login succeeds. The BrokerPeer passed along carries
 * the directory, port, password and process id, so configuration, login and log reading agree on
 * them. The frame readers share one routine that takes single bytes, so successive calls on a
 * socket each get their own frame.
 */
#include "support/broker_peer.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include "stomp/decoder.h"
#include "support/loopback.h"
#include "support/peer_common.h"
#include "support/process.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace peers;

namespace {

// The installed broker is used from here, while its configuration, data and log live under the
// peer's own directory.
const char* const kActiveMqHome = "/usr/share/activemq";
const char* const kActiveMqLog4j2 = "/etc/activemq/instances-available/main/log4j2.properties";

// Truncates what was there, so a further attempt on another port leaves nothing of the earlier
// configuration behind.
bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

// The search goes on behind the inserted text, which matters when that text contains the searched
// one. In "a&b" the & at 1 becomes "&amp;" and the search resumes at 6, the b; resuming at 1 would
// find the new & again without end. For the same reason, from must not be empty.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// The results stand inside double-quoted attributes, so quotes are escaped as well as markup. With
// & done last, "<" would end up as "&amp;lt;".
std::string xmlEscape(std::string s) {
  replaceAll(s, "&", "&amp;");  // first, so the entities below stay as they are
  replaceAll(s, "<", "&lt;");
  replaceAll(s, ">", "&gt;");
  replaceAll(s, "\"", "&quot;");
  replaceAll(s, "'", "&apos;");
  return s;
}

std::string brokerLogPath(const BrokerPeer& p) { return p.Dir + "/broker.log"; }

// Fills the template with this peer's values. Anonymous access is off, so only the one generated
// user can log in, and a CONNECTED answer shows that its name and password work.
std::string brokerXml(const BrokerPeer& p) {
  std::string xml = R"(<beans xmlns="http://www.springframework.org/schema/beans"
  xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
  xsi:schemaLocation="http://www.springframework.org/schema/beans
    http://www.springframework.org/schema/beans/spring-beans.xsd
    http://activemq.apache.org/schema/core
    http://activemq.apache.org/schema/core/activemq-core.xsd">
  <!-- Generated for one test run: one STOMP connector, one user. -->
  <broker xmlns="http://activemq.apache.org/schema/core" brokerName="dybtest"
          persistent="@PERSISTENT@" useJmx="false" dataDirectory="@DATA@">
    <plugins>
      <simpleAuthenticationPlugin anonymousAccessAllowed="false">
        <users>
          <authenticationUser username="@USER@" password="@PASSWORD@" groups="users"/>
        </users>
      </simpleAuthenticationPlugin>
    </plugins>
    <transportConnectors>
      <transportConnector name="stomp" uri="stomp://@HOST@:@PORT@"/>
    </transportConnectors>
  </broker>
</beans>
)";
  replaceAll(xml, "@PERSISTENT@", p.Persistent ? "true" : "false");
  replaceAll(xml, "@DATA@", xmlEscape(p.Dir + "/data"));
  replaceAll(xml, "@USER@", xmlEscape(p.User));
  replaceAll(xml, "@PASSWORD@", xmlEscape(p.Password));
  replaceAll(xml, "@HOST@", xmlEscape(p.Host));
  // Digits need no escaping, unlike the texts above.
  replaceAll(xml, "@PORT@", std::to_string(p.Port));
  return xml;
}

// Debian's ActiveMQ logs through log4j 1.2, which ignores log4j2.properties; this sends its
// log to the console, which is broker.log.
std::string brokerLog4j() {
  // The root level must stay at INFO or lower: waitBrokerReady looks for the connector's start
  // message, which ActiveMQ logs at that level. Without it a healthy broker would run into the
  // deadline.
  return "log4j.rootLogger=INFO, console\n"
         "log4j.logger.org.apache.activemq.spring=WARN\n"
         "log4j.logger.org.springframework=WARN\n"
         "log4j.logger.org.apache.xbean=WARN\n"
         "log4j.appender.console=org.apache.log4j.ConsoleAppender\n"
         "log4j.appender.console.layout=org.apache.log4j.PatternLayout\n"
         "log4j.appender.console.layout.ConversionPattern=%d | %-5p | %m | %c | %t%n\n";
}

// Runs before every start, because the port is part of the XML and can differ from one attempt to
// the next.
bool writeBrokerConf(const BrokerPeer& p, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(p.Dir + "/conf", ec);
  std::filesystem::create_directories(p.Dir + "/data", ec);
  if (ec) {
    *why = "cannot make " + p.Dir + "/conf: " + ec.message();
    return false;
  }
  if (!writeFile(p.Dir + "/conf/activemq.xml", brokerXml(p)) ||
      !writeFile(p.Dir + "/conf/log4j.properties", brokerLog4j())) {
    *why = "cannot write the broker configuration in " + p.Dir + "/conf";
    return false;
  }
  // The overload taking ec reports a missing source there instead of throwing, and that result is
  // left unused.
  std::filesystem::copy_file(kActiveMqLog4j2, p.Dir + "/conf/log4j2.properties",
                             std::filesystem::copy_options::overwrite_existing, ec);
  return true;  // log4j2.properties is only a courtesy for a newer ActiveMQ
}

// One STOMP login; true on CONNECTED.
bool stompLoginWorks(const BrokerPeer& p, std::string* why) {
  int fd = DialLoopback(p.Port, 1s);
  if (fd < 0) {
    *why = "cannot connect";
    return false;
  }
  bool ok = false;
  // The log line alone shows only that the connector is up. A full login also shows that the
  // broker answers and accepts the generated user.
  if (SendBytes(fd, StompConnectFrame(p.User, p.Password))) {
    std::optional<stomp::Frame> reply = NextStompFrame(fd, 5s);
    ok = reply && reply->Command == "CONNECTED";
    if (ok) {
      // The result is not needed, as CONNECTED has already settled the question. The frame is
      // encoded as 1.2, the one version StompConnectFrame offers.
      SendBytes(fd, stomp::Encode({"DISCONNECT", {}, ""}, stomp::Version::V12));
    } else {
      *why = !reply ? "no answer to CONNECT"
                    : "answer to CONNECT: " + stomp::Encode(*reply, stomp::Version::V10);
    }
  }
  close(fd);
  return ok;
}

// Polls the log and the process until one of four ends: the child exited, the login worked, the
// port was taken or time ran out. portClash is only ever set to true here, so the caller has to
// start it as false.
bool waitBrokerReady(const BrokerPeer& p, pid_t pid, size_t logStart, std::string* why,
                     bool* portClash) {
  auto deadline = Clock::now() + kStartTimeout;
  std::string lastError = "the connector never started";
  for (;;) {
    int status = 0;
    // Reads from where this start's output begins. An earlier start in the same directory may have
    // left its own "Connector stomp started" in the log, which would otherwise count for this one.
    std::string log = ReadFrom(brokerLogPath(p), logStart);
    if (Exited(pid, &status)) {
      *portClash = ContainsNoCase(log, "address already in use");
      *why = "ActiveMQ did not start: " + ExitText(status);
      return false;
    }
    // Its own line, so a broker of someone else's on the same port does not count.
    if (log.find("Connector stomp started") != std::string::npos) {
      // A failed login does not end the wait: its reason goes to lastError and the next round
      // tries again, so the timeout message can name the latest one.
      if (stompLoginWorks(p, &lastError)) return true;
    } else if (ContainsNoCase(log, "address already in use")) {
      // The JVM may stay up without its connector; someone else has the port.
      *portClash = true;
      *why = "ActiveMQ could not bind port " + std::to_string(p.Port);
      return false;
    }
    // Checked only after an attempt, so a login begun just in time may overrun the deadline by
    // about its own limits, 1 second to connect and 5 for the answer.
    if (Clock::now() >= deadline) {
      *why = "ActiveMQ not ready within the deadline; last error: " + lastError;
      return false;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Writes the configuration for p.Port, starts the broker and waits until it is ready.
pid_t startOnce(const BrokerPeer& p, std::string* why, bool* portTaken) {
  if (!writeBrokerConf(p, why)) return -1;
  SpawnOptions opts;
  opts.Binary = "java";
  // A test's broker lives seconds and carries little: the JIT's first tier alone and the serial
  // collector halve the CPU that its start-up costs (3.4 s against 1.8 s here), which on a
  // small machine is time taken from the tests running beside it.
  opts.Args = {"-Xmx256M",
               "-XX:TieredStopAtLevel=1",
               "-XX:+UseSerialGC",
               std::string("-Dactivemq.home=") + kActiveMqHome,
               "-Dactivemq.base=" + p.Dir,
               "-Dactivemq.conf=" + p.Dir + "/conf",
               "-Dactivemq.data=" + p.Dir + "/data",
               "-Djava.io.tmpdir=" + p.Dir + "/data",
               "-Dlog4j.configuration=file:" + p.Dir + "/conf/log4j.properties",
               "-jar",
               std::string(kActiveMqHome) + "/bin/activemq.jar",
               "start",
               "xbean:file:" + p.Dir + "/conf/activemq.xml"};
  opts.WorkDir = p.Dir;
  size_t logStart = 0;
  pid_t pid = SpawnLogged(opts, brokerLogPath(p), &logStart, why);
  if (pid < 0) return -1;
  if (waitBrokerReady(p, pid, logStart, why, portTaken)) return pid;
  int status = 0;
  // After a port clash or a missed deadline the JVM can still be running. It is killed so that it
  // does not stay behind, using the directory a further attempt would write to.
  if (!Exited(pid, &status)) StopChild(pid, SIGKILL, 0ms);
  return -1;
}

// Feeds fd's bytes one at a time to a decoder, so nothing of the next frame is taken from the
// socket. The bytes of the frame, without the end-of-lines before it, go to *raw when given.
std::optional<stomp::Frame> readFrame(int fd, std::chrono::milliseconds timeout, std::string* raw) {
  auto deadline = Clock::now() + timeout;
  stomp::Decoder decoder;
  std::string bytes;
  for (;;) {
    // The time left is worked out anew each round, so the timeout bounds the whole frame and not
    // each byte. The cast cuts towards zero: with 0.4 ms left, poll gets 0 and only looks. A
    // timeout of 0 can thus still take bytes that have already arrived.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    // Only end-of-lines before the first other byte are dropped, such as heart-beats or the one
    // trailing the previous frame. Later ones belong to the frame. The decoder is fed all of them
    // either way.
    if (!(bytes.empty() && (c == '\n' || c == '\r'))) bytes += c;
    decoder.Feed({&c, 1});
    stomp::Frame frame;
    switch (decoder.Next(&frame)) {
      case stomp::Decoder::Step::Frame:
        // raw is written only for a complete frame; on a timeout, a close or a decoding error it
        // keeps what the caller had in it.
        if (raw) *raw = std::move(bytes);
        return frame;
      case stomp::Decoder::Step::Skipped:  // a body too large to read here
      case stomp::Decoder::Step::Error:
        return std::nullopt;
      case stomp::Decoder::Step::More:
        break;
    }
  }
}

}  // namespace

// Does nothing when a broker is already running. The directory and password are made only while
// empty, so starting the same peer again finds its former data directory and login.
bool StartBroker(BrokerPeer& p, std::string* err) {
  if (p.Pid > 0) return true;
  if (p.Dir.empty()) p.Dir = MakeTempDir("activemq");
  if (p.Password.empty()) p.Password = UniquePassword("feed");
  std::string why;
  // The lambda holds p by reference, so each call of startOnce configures the broker with the
  // value p.Port has at that moment.
  p.Pid = StartOnLoopbackPort(
      &p.Port, [&](std::string* text, bool* taken) { return startOnce(p, text, taken); }, &why);
  if (p.Pid < 0 && err) *err = why + "\n--- broker.log ---\n" + Tail(BrokerLog(p));
  return p.Pid > 0;
}

// The stop comes first, because the port cannot be held for a later start while the broker still
// listens on it.
void StopBroker(BrokerPeer& p, int signal) {
  StopPeer(&p.Pid, signal);
  HoldLoopbackPort(p.Port);
}

// Empty before the first start, when there is no directory yet to look in.
std::string BrokerLog(const BrokerPeer& p) {
  return p.Dir.empty() ? "" : ReadFile(brokerLogPath(p));
}

const BrokerPeer& SharedBroker() {
  return SharedPeer<BrokerPeer>(
      "shared broker peer", [](BrokerPeer* p, std::string* err) { return StartBroker(*p, err); });
}

std::optional<stomp::Frame> NextStompFrame(int fd, std::chrono::milliseconds timeout) {
  return readFrame(fd, timeout, nullptr);
}

// Gives the bytes as received, closing NUL included, so a text to compare with needs that byte
// too. A timeout, a close and a malformed frame all give "".
std::string ReadStompFrame(int fd, std::chrono::milliseconds timeout) {
  std::string raw;
  return readFrame(fd, timeout, &raw) ? raw : "";
}

// Tells whether the peer ends the connection in time, by an orderly close or a reset. End-of-lines
// before that are skipped, since a broker may send them as heart-beats. Any other byte gives false
// and is gone from the socket afterwards.
bool ClosedByPeer(int fd, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd pfd{fd, POLLIN, 0};
    int r = poll(&pfd, 1, left.count() < 0 ? 0 : static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char c;
    ssize_t n = recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0 || (c != '\n' && c != '\r')) return false;
  }
}

// Accepts both forms a refusal can take: the broker's own message, or the client's text for a
// connection closed before the ERROR frame came. The second form names no user, so it cannot show
// whose login was refused. The prefix must stand directly before either text.
bool ShowsRefusedLogin(const std::string& text, const std::string& prefix,
                       const std::string& user) {
  const std::string said = prefix + "User name [" + user + "] or password is invalid.";
  const std::string silent =
      prefix +
      "connection closed by the broker before its answer to CONNECT, so the broker's "
      "reason was lost";
  return text.find(said) != std::string::npos || text.find(silent) != std::string::npos;
}

// A missing header and a text that is not a whole frame both give "<absent>", which keeps them
// apart from a header that is present but empty.
std::string StompHeader(const std::string& frame, const std::string& name) {
  stomp::Decoder decoder;
  decoder.Feed(frame);
  stomp::Frame f;
  if (decoder.Next(&f) != stomp::Decoder::Step::Frame) return "<absent>";
  const std::string* value = f.Get(name);
  return value ? *value : "<absent>";
}

// Each extra header must bring its own line end, because the "\n" after them is the blank line
// that closes the headers. With "a:b\n" the frame ends in "a:b\n\n" and the NUL. That NUL is added
// as a one-character string, as appending the literal "\0" would add nothing.
std::string StompConnectFrame(const std::string& login, const std::string& passcode,
                              const std::string& extraHeaders) {
  return "CONNECT\naccept-version:1.2\nhost:127.0.0.1\nlogin:" + login + "\npasscode:" + passcode +
         "\n" + extraHeaders + "\n" + std::string(1, '\0');
}
