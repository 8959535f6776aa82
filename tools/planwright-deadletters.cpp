// planwright-deadletters: looks at the messages the service kept in daybrook.deadLetters and
// sends chosen ones to the feed's broker again, once the service has been put right. It reads
// the service's own settings (environment, then files under the configuration directory).
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/digits.h"
#include "cif/import.h"
#include "dbAccess/client.h"
#include "dbAccess/dead_letters.h"
#include "helpers/config_loader.h"
#include "log/escape.h"
#include "log/log.h"
#include "stomp/conn.h"
#include "tools/command_line.h"
#include "tools/time_text.h"

namespace {

const char* kUsage =
    "usage: planwright-deadletters list [--id ID | --reason REASON]\n"
    "       planwright-deadletters replay [--id ID | --reason REASON] [--delete]\n"
    "  list     one line per dead letter, oldest first: time, reason, message id, error\n"
    "  replay   publishes the chosen dead letters' bodies to /topic/VSTP_ALL again,\n"
    "           persistent:true; with --delete, then removes them from deadLetters\n"
    "  --id ID          only those with this message id\n"
    "  --reason REASON  only those kept for this reason (e.g. \"unreadable\")\n"
    "  replay without --id or --reason leaves out the SCHEDULE files' lines, which are no VSTP\n"
    "  messages; --reason \"unreadable CIF line\" sends them\n";

constexpr const char* kDestination = "/topic/VSTP_ALL";

struct Options {
  std::string Command;
  DeadLetterSelector Which;
  bool Delete = false;
};

[[noreturn]] void fail(int status, const std::string& text) {
  FailCommand("planwright-deadletters", status, text);
}

Options parseArgs(int argc, char** argv) {
  Options o;
  o.Command = CommandWord(argc, argv, "planwright-deadletters", kUsage, {"list", "replay"});
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc || argv[i + 1][0] == '\0') fail(2, a + " needs a value\n" + kUsage);
      return argv[++i];
    };
    if (a == "--id") {
      o.Which.MessageId = value();
    } else if (a == "--reason") {
      o.Which.Reason = value();
    } else if (a == "--delete" && o.Command == "replay") {
      o.Delete = true;
    } else {
      fail(2, "unknown option " + a + "\n" + kUsage);
    }
  }
  if (!o.Which.MessageId.empty() && !o.Which.Reason.empty()) {
    fail(2, std::string("--id and --reason cannot be used together\n") + kUsage);
  }
  return o;
}

// Text from a message, safe on a terminal.
std::string printable(const std::string& s) { return logdetail::Escaped(s); }

void list(const std::vector<DeadLetter>& letters) {
  for (const DeadLetter& d : letters) {
    std::printf("%s\t%s\t%s\t%s\n", FormatUtcMillis(d.ReceivedAtMillis).c_str(),
                printable(d.Reason).c_str(), printable(d.MessageId).c_str(),
                printable(d.Error).c_str());
  }
}

uint16_t brokerPort(const std::string& text) {
  std::optional<uint16_t> port = dyb::ParsePort(text);
  if (!port) fail(1, "nrod_port is not a port number: " + printable(text));
  return *port;
}

// What a selector names, as the operator typed it: "--id X" or "--reason X".
std::string describe(const DeadLetterSelector& which) {
  if (!which.MessageId.empty()) return "--id " + printable(which.MessageId);
  if (!which.Reason.empty()) return "--reason " + printable(which.Reason);
  return "";
}

// What a replay without a selector sends: the VSTP messages only. A SCHEDULE file's line
// (planwright-cif keeps those too) is no VSTP message, and the service would only keep it again
// as one; only --reason naming them sends them. Gives how many were left out.
size_t leaveOutCifLines(std::vector<DeadLetter>& letters) {
  const size_t before = letters.size();
  std::erase_if(letters, [](const DeadLetter& d) { return d.Reason == kUnreadableCifLine; });
  return before - letters.size();
}

// One message to send again and every letter kept of it. Copies of one message (one message
// id) were kept more than once by earlier versions, one per delivery; they are sent once, the
// latest copy, so that the service stores the message once, and all of them go with --delete.
struct Replay {
  const DeadLetter* Latest = nullptr;
  std::vector<const DeadLetter*> Copies;
};

std::vector<Replay> groupCopies(const std::vector<DeadLetter>& letters) {
  std::vector<Replay> out;
  std::unordered_map<std::string, size_t> byId;
  for (const DeadLetter& d : letters) {
    size_t at = out.size();
    if (!d.MessageId.empty()) {
      auto [it, added] = byId.try_emplace(d.MessageId, out.size());
      at = it->second;
    }
    if (at == out.size()) out.emplace_back();
    // Oldest first, so the last one seen is the latest; one whose body was not kept never
    // replaces one that has it.
    if (!out[at].Latest || d.Body || !out[at].Latest->Body) out[at].Latest = &d;
    out[at].Copies.push_back(&d);
  }
  return out;
}

// Publishes each message that has its body; the ones sent are left in sent.
void publish(const Configuration& cfg, const std::vector<Replay>& replays,
             std::vector<const Replay*>& sent) {
  stomp::ConnectOptions copts;
  copts.Login = cfg.NrodUser;
  copts.Passcode = cfg.NrodPass;
  copts.ConnectedTimeout = std::chrono::seconds(15);
  auto dialled = stomp::Dial(cfg.NrodHost, brokerPort(cfg.NrodPort), copts);
  if (!dialled) {
    fail(1, "cannot connect to " + cfg.NrodHost + ":" + cfg.NrodPort + ": " + dialled.Error());
  }
  std::shared_ptr<stomp::Conn> conn = std::move(dialled).Value();
  const std::vector<stomp::Header> headers = {{"persistent", "true"}};
  for (const Replay& r : replays) {
    const DeadLetter& d = *r.Latest;
    if (!d.Body) {
      std::fprintf(stderr,
                   "planwright-deadletters: skipped %s (%s): its body of %llu bytes was not kept\n",
                   printable(d.MessageId).c_str(), printable(d.Reason).c_str(),
                   static_cast<unsigned long long>(d.BodyLength));
      continue;
    }
    if (auto queued = conn->Send(kDestination, *d.Body, headers); !queued) {
      conn->MustDisconnect();
      fail(1, "send failed after " + std::to_string(sent.size()) + " messages: " + queued.Error() +
                  " (nothing deleted)");
    }
    sent.push_back(&r);
  }
  // The receipt to DISCONNECT confirms the broker has read every frame before it.
  if (auto confirmed = conn->Disconnect(); !confirmed) {
    conn->MustDisconnect();
    fail(1, "broker did not confirm the messages: " + confirmed.Error() + " (nothing deleted)");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parseArgs(argc, argv);
  auto loaded = LoadConfig();
  if (!loaded) fail(1, loaded.Error());
  const Configuration cfg = std::move(loaded).Value();

  // Only the database client's problems reach standard error, in the service's form.
  Msg.threshold = Level::Warn;
  InitDataAccess(cfg);

  dyb::Result<std::vector<DeadLetter>> found = FindDeadLetters(o.Which);
  if (!found) fail(1, "cannot read the dead letters: " + found.Error());
  std::vector<DeadLetter> letters = std::move(found).Value();
  // A selector that matches nothing is most often a mistyped id or reason: say so, and fail.
  if (letters.empty() && !describe(o.Which).empty()) {
    CloseMongoClient();
    fail(1, "no dead letter matches " + describe(o.Which));
  }
  if (o.Command == "list") {
    list(letters);
    CloseMongoClient();
    return 0;
  }

  const size_t leftOut = describe(o.Which).empty() ? leaveOutCifLines(letters) : 0;
  const std::vector<Replay> replays = groupCopies(letters);
  std::vector<const Replay*> sent;
  if (!replays.empty()) publish(cfg, replays, sent);
  std::printf("replayed %zu dead letter%s to %s", sent.size(), sent.size() == 1 ? "" : "s",
              kDestination);
  if (leftOut > 0) {
    std::printf(", left out %zu %s%s (--reason \"%s\" sends them)", leftOut, kUnreadableCifLine,
                leftOut == 1 ? "" : "s", kUnreadableCifLine);
  }
  std::printf("\n");
  int status = sent.size() == replays.size() ? 0 : 1;
  if (o.Delete) {
    std::vector<std::string> ids;
    for (const Replay* r : sent) {
      for (const DeadLetter* d : r->Copies) ids.push_back(d->Id);
    }
    dyb::Result<size_t> gone = DeleteDeadLetters(ids);
    if (!gone) {
      std::fprintf(stderr, "planwright-deadletters: cannot delete the replayed letters: %s\n",
                   gone.Error().c_str());
      status = 1;
    }
    const size_t deleted = gone ? *gone : 0;
    std::printf("deleted %zu dead letter%s\n", deleted, deleted == 1 ? "" : "s");
  }
  CloseMongoClient();
  return status;
}
