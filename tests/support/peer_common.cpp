#include "support/peer_common.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <thread>

#include "support/loopback.h"
#include "support/process.h"

namespace peers {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string ReadFrom(const std::string& path, size_t offset) {
  std::string text = ReadFile(path);
  return offset < text.size() ? text.substr(offset) : "";
}

size_t FileSize(const std::string& path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : static_cast<size_t>(n);
}

std::string UniquePassword(const char* prefix) {
  static std::atomic<int> n{0};
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++n);
}

std::string Tail(const std::string& text, size_t n) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

bool ContainsNoCase(std::string text, std::string needle) {
  for (auto& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  for (auto& c : needle) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text.find(needle) != std::string::npos;
}

bool Exited(pid_t pid, int* status) { return ReapChild(pid, std::chrono::milliseconds(0), status); }

std::string ExitText(int status) {
  return "it exited with status " + std::to_string(ExitCodeOf(status));
}

pid_t SpawnLogged(SpawnOptions opts, const std::string& logPath, size_t* logStart,
                  std::string* why) {
  Environment env = CurrentEnvironment();
  // The peer's own settings win over what the test process inherited.
  for (auto& [name, value] : opts.Env) env[name] = std::move(value);
  opts.Env = std::move(env);
  opts.StdoutPath = opts.StderrPath = logPath;
  opts.Append = true;
  *logStart = FileSize(logPath);
  return SpawnChild(opts, why);
}

pid_t StartOnLoopbackPort(int* port, const StartTry& start, std::string* why) {
  const bool freshPort = *port == 0;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (freshPort) *port = FreeLoopbackPort();
    bool portTaken = false;
    pid_t pid = start(why, &portTaken);
    // A restart's port was held since the stop; the server has it now, or will not get it.
    if (!freshPort) ReleaseLoopbackPort(*port);
    if (pid > 0) return pid;
    if (!(freshPort && portTaken)) break;
  }
  if (freshPort) *port = 0;
  return -1;
}

bool FreezePeer(pid_t pid, std::chrono::milliseconds timeout) {
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (;;) {
    // A thread's state is the field after its name, which ends at the last ')'.
    bool allStopped = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      const std::string stat = ReadFile((task.path() / "stat").string());
      const size_t end = stat.rfind(')');
      if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') {
        allStopped = false;
        break;
      }
    }
    if (!ec && allStopped) return true;
    if (ec || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StopPeer(pid_t* pid, int signal) {
  if (*pid <= 0) return;
  StopChild(*pid, signal, kStopGrace);
  *pid = -1;
}

}  // namespace peers
