#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "support/peer_common.h"

extern char** environ;

namespace {

// Children and folders to clean up when the test process exits, whatever the tests did.
struct ExitRegistry {
  std::mutex Lock;
  pid_t Owner = getpid();
  std::set<pid_t> Children;
  std::vector<std::string> Dirs;
};

void cleanUpAtExit();

ExitRegistry& registry() {
  // Never destroyed: the exit hook may run after static destructors.
  static ExitRegistry* r = [] {
    auto* reg = new ExitRegistry;
    std::atexit(cleanUpAtExit);
    return reg;
  }();
  return *r;
}

void cleanUpAtExit() {
  ExitRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.Lock);
  // A forked copy of the test process (a death test) must not touch its parent's children.
  if (getpid() != r.Owner) return;
  for (pid_t pid : r.Children) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  r.Children.clear();
  if (getenv("DYB_TEST_KEEP_DIRS") == nullptr) {
    for (const auto& d : r.Dirs) {
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
      std::filesystem::remove(d + ".owner", ec);
    }
  }
  r.Dirs.clear();
}

void remember(pid_t pid) {
  ExitRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.Lock);
  r.Children.insert(pid);
}

void forget(pid_t pid) {
  ExitRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.Lock);
  r.Children.erase(pid);
}

std::string errnoText(const std::string& what, int e) { return what + ": " + strerror(e); }

// Resolves a bare program name against the test's PATH before forking, so the child only
// has to exec.
std::string resolveBinary(const std::string& binary) {
  if (binary.find('/') != std::string::npos) return binary;
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = (dir.empty() ? "." : dir) + "/" + binary;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return binary;
}

int openOutput(const std::string& path, bool append) {
  if (path.empty()) return open("/dev/null", O_WRONLY | O_CLOEXEC);
  return open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (append ? 0 : O_TRUNC),
              0644);
}

// Who the child runs as; Switch false: as the test process.
struct RunAs {
  bool Switch = false;
  uid_t Uid = 0;
  gid_t Gid = 0;
};

// Only async-signal-safe calls from here on: the test process has other threads.
[[noreturn]] void runChild(pid_t parent, int in, int out, int err, int report, const char* dir,
                           const char* path, char* const* argv, char* const* envp, RunAs as) {
  setpgid(0, 0);
  // Before the death signal: changing the user clears it.
  if (as.Switch && (setgroups(0, nullptr) != 0 || setgid(as.Gid) != 0 || setuid(as.Uid) != 0)) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(127);  // the parent died before the line above

  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  // Keep nothing of the test's own descriptors; the report pipe closes on a good exec.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < 4096; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  if (dir != nullptr && chdir(dir) != 0) {
    int e = errno;
    (void)!write(report, &e, sizeof e);
    _exit(127);
  }
  execve(path, argv, envp);
  int e = errno;
  (void)!write(report, &e, sizeof e);
  _exit(127);
}

}  // namespace

Environment CurrentEnvironment() {
  Environment env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env.emplace(kv.substr(0, eq), kv.substr(eq + 1));
  }
  return env;
}

namespace {

bool keepDirs() { return getenv("DYB_TEST_KEEP_DIRS") != nullptr; }

// Folders of test processes that were killed (a timeout, a crash) have no exit hook to remove
// them. Each folder has a "<folder>.owner" file beside it naming the test process; a folder
// whose owner is gone is removed by the next test process.
void sweepStaleDirs(const std::string& base) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
    std::string path = entry.path().string();
    std::string name = entry.path().filename().string();
    if (name.rfind("dyb-", 0) != 0 || entry.path().extension() != ".owner") continue;
    std::ifstream in(path);
    long owner = 0;
    if (!(in >> owner) || owner <= 0) continue;
    if (kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(path.substr(0, path.size() - 6), ignored);
    std::filesystem::remove(path, ignored);
  }
}

}  // namespace

std::string MakeTempDir(const std::string& tag) {
  const char* tmp = getenv("TMPDIR");
  std::string base = tmp && *tmp ? tmp : "/tmp";
  static std::once_flag swept;
  std::call_once(swept, [&] { sweepStaleDirs(base); });
  std::string tmpl = base + "/dyb-" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error(errnoText("mkdtemp " + tmpl, errno));
  }
  std::string dir = buf.data();
  if (!keepDirs()) std::ofstream(dir + ".owner") << getpid() << "\n";
  ExitRegistry& r = registry();
  std::lock_guard<std::mutex> g(r.Lock);
  r.Dirs.push_back(dir);
  return dir;
}

void RemoveTempDir(const std::string& dir) {
  if (dir.empty()) return;
  {
    ExitRegistry& r = registry();
    std::lock_guard<std::mutex> g(r.Lock);
    r.Dirs.erase(std::remove(r.Dirs.begin(), r.Dirs.end(), dir), r.Dirs.end());
  }
  if (keepDirs()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  std::filesystem::remove(dir + ".owner", ec);
}

pid_t SpawnChild(const SpawnOptions& opts, std::string* err) {
  std::string path = resolveBinary(opts.Binary);
  std::vector<std::string> args{opts.Binary};
  args.insert(args.end(), opts.Args.begin(), opts.Args.end());
  std::vector<std::string> envs;
  for (const auto& [k, v] : opts.Env) envs.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  auto fail = [&](const std::string& what) {
    if (err) *err = what;
    return -1;
  };
  RunAs as;
  if (!opts.User.empty()) {
    // Looked up before forking: getpwnam is not safe in the child of a threaded process.
    struct passwd* pw = getpwnam(opts.User.c_str());
    if (pw == nullptr) return fail("no user " + opts.User);
    as = {true, pw->pw_uid, pw->pw_gid};
  }
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = openOutput(opts.StdoutPath, opts.Append);
  int errFd = opts.StderrPath == opts.StdoutPath && !opts.StdoutPath.empty()
                  ? fcntl(out, F_DUPFD_CLOEXEC, 0)
                  : openOutput(opts.StderrPath, opts.Append);
  int report[2] = {-1, -1};
  auto closeAll = [&] {
    for (int fd : {in, out, errFd, report[0], report[1]}) {
      if (fd >= 0) close(fd);
    }
  };
  if (in < 0 || out < 0 || errFd < 0) {
    int e = errno;
    closeAll();
    return fail(errnoText("opening the child's standard files", e));
  }
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    closeAll();
    return fail(errnoText("pipe2", e));
  }

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    closeAll();
    return fail(errnoText("fork", e));
  }
  if (pid == 0) {
    const char* dir = opts.WorkDir.empty() ? nullptr : opts.WorkDir.c_str();
    runChild(parent, in, out, errFd, report[1], dir, path.c_str(), argv.data(), envp.data(), as);
  }
  setpgid(pid, pid);  // also here, so the group exists before anyone signals it
  close(report[1]);
  report[1] = -1;
  int childErrno = 0;
  ssize_t n;
  do {
    n = read(report[0], &childErrno, sizeof childErrno);
  } while (n < 0 && errno == EINTR);
  closeAll();
  if (n == static_cast<ssize_t>(sizeof childErrno)) {
    waitpid(pid, nullptr, 0);
    return fail(errnoText("starting " + path, childErrno));
  }
  remember(pid);
  return pid;
}

bool ReapChild(pid_t pid, std::chrono::milliseconds timeout, int* status, long* peakRssKb) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int st = 0;
    struct rusage ru = {};
    pid_t r = wait4(pid, &st, WNOHANG, &ru);
    if (r == pid) {
      forget(pid);
      if (status) *status = st;
      if (peakRssKb) *peakRssKb = ru.ru_maxrss;
      return true;
    }
    if (r < 0 && errno != EINTR) {
      // Not our child (any more): nothing left to wait for.
      forget(pid);
      if (status) *status = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

namespace {

// What /proc/PID/stat says of a process: after its name, which ends at the last ')', come its
// state, parent, group and, 19 fields on, its start time (which tells a reused pid apart).
struct ProcStat {
  char State = 0;
  long Parent = 0;
  long Group = 0;
  unsigned long long Start = 0;
};

std::optional<ProcStat> procStat(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(end + 1));
  ProcStat p;
  if (!(fields >> p.State >> p.Parent >> p.Group)) return std::nullopt;
  std::string skip;
  for (int i = 0; i < 16; ++i) fields >> skip;
  if (!(fields >> p.Start)) return std::nullopt;
  return p;
}

bool live(const ProcStat& p) { return p.State != 'Z' && p.State != 'X'; }

// Every live process for which keep(stat) holds, with its start time.
template <class F>
std::vector<std::pair<pid_t, unsigned long long>> processesWhere(F keep) {
  std::vector<std::pair<pid_t, unsigned long long>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::optional<ProcStat> p = procStat(name);
    if (p && live(*p) && keep(*p)) out.emplace_back(std::stoi(name), p->Start);
  }
  return out;
}

// True while a process of group pgid is alive (a zombie has let go of its memory and files).
bool groupAlive(pid_t pgid) {
  return !processesWhere([pgid](const ProcStat& p) { return p.Group == pgid; }).empty();
}

// Whether the process that had this pid and start time still runs.
bool stillRunning(pid_t pid, unsigned long long start) {
  std::optional<ProcStat> p = procStat(std::to_string(pid));
  return p && p->Start == start && live(*p);
}

}  // namespace

int StopChild(pid_t pid, int sig, std::chrono::milliseconds grace) {
  if (pid <= 0) return -1;
  // Taken now, while they are still the child's: children that left its group, such as
  // PostgreSQL's backends (each makes itself a group leader), go on serving the connections
  // they hold after their postmaster was killed.
  const auto children = processesWhere([pid](const ProcStat& p) { return p.Parent == pid; });
  if (kill(-pid, sig) != 0) kill(pid, sig);
  int status = -1;
  if (!ReapChild(pid, grace, &status)) {
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    ReapChild(pid, std::chrono::seconds(30), &status);
  }
  // Anything the child left behind, in its group or among its children (PostgreSQL's backends
  // after their postmaster was killed): SIGKILLed, then waited for, since kill() returns before
  // they are gone, and a server started again at once would find their shared memory attached.
  bool left = kill(-pid, SIGKILL) == 0;
  for (const auto& [child, start] : children) {
    if (stillRunning(child, start) && kill(child, SIGKILL) == 0) left = true;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto anyLeft = [&] {
    if (groupAlive(pid)) return true;
    for (const auto& [child, start] : children) {
      if (stillRunning(child, start)) return true;
    }
    return false;
  };
  while (left && anyLeft() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status;
}

bool ProcessGone(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::optional<ProcStat> p = procStat(std::to_string(pid));
  return p && p->State == 'Z';
}

int ExitCodeOf(int rawStatus) {
  if (rawStatus == -1) return -1;
  if (WIFEXITED(rawStatus)) return WEXITSTATUS(rawStatus);
  if (WIFSIGNALED(rawStatus)) return 128 + WTERMSIG(rawStatus);
  return -1;
}

int CountOccurrences(const std::string& text, const std::string& needle) {
  if (needle.empty()) return 0;
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    Kill();
    Pid = other.Pid;
    StdoutPath = std::move(other.StdoutPath);
    StderrPath = std::move(other.StderrPath);
    Reaped = other.Reaped;
    RawStatus = other.RawStatus;
    PeakRssKb = other.PeakRssKb;
    other.Pid = -1;
    other.Reaped = true;
  }
  return *this;
}

ChildProcess::~ChildProcess() { Kill(); }

bool ChildProcess::Start(const ChildOptions& opts, std::string* err) {
  Kill();
  std::string dir = opts.OutputDir.empty() ? MakeTempDir("child") : opts.OutputDir;
  SpawnOptions spawn;
  spawn.Binary = opts.Binary;
  spawn.Args = opts.Args;
  spawn.Env = opts.Env;
  if (opts.InheritPathHome) {
    for (const char* name : {"PATH", "HOME"}) {
      const char* v = getenv(name);
      if (v != nullptr) spawn.Env.emplace(name, v);  // emplace keeps a value the test gave
    }
  }
  spawn.WorkDir = opts.WorkDir;
  spawn.StdoutPath = dir + "/stdout.txt";
  spawn.StderrPath = dir + "/stderr.txt";
  pid_t pid = SpawnChild(spawn, err);
  if (pid < 0) return false;
  Pid = pid;
  StdoutPath = spawn.StdoutPath;
  StderrPath = spawn.StderrPath;
  Reaped = false;
  RawStatus = 0;
  PeakRssKb = -1;
  return true;
}

bool ChildProcess::Running() {
  if (Pid <= 0 || Reaped) return false;
  if (ReapChild(Pid, std::chrono::milliseconds(0), &RawStatus, &PeakRssKb)) Reaped = true;
  return !Reaped;
}

std::string ChildProcess::Output(Stream s) const {
  const std::string& path = s == Stream::Out ? StdoutPath : StderrPath;
  if (path.empty()) return "";
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool ChildProcess::WaitForOutput(Stream s, const std::string& needle,
                                 std::chrono::milliseconds timeout, int times) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    bool running = Running();
    // Read after checking: once it has exited, this read holds everything it wrote.
    if (CountOccurrences(Output(s), needle) >= times) return true;
    if (!running || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::WaitForSignalsCaught(std::chrono::milliseconds timeout) {
  const uint64_t want = (uint64_t{1} << (SIGINT - 1)) | (uint64_t{1} << (SIGTERM - 1));
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!Running()) return false;
    std::ifstream status("/proc/" + std::to_string(Pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      uint64_t caught = std::strtoull(line.c_str() + 7, nullptr, 16);
      if ((caught & want) == want) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool ChildProcess::SendSignal(int sig) {
  if (!Running()) return false;
  return kill(Pid, sig) == 0;
}

bool ChildProcess::Freeze(std::chrono::milliseconds timeout) {
  return Running() && peers::FreezePeer(Pid, timeout);
}

int ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  if (Pid <= 0) return -1;
  if (!Reaped) {
    if (!ReapChild(Pid, timeout, &RawStatus, &PeakRssKb)) return -1;
    Reaped = true;
  }
  return ExitCodeOf(RawStatus);
}

void ChildProcess::Kill() {
  if (Pid <= 0 || Reaped) return;
  kill(-Pid, SIGKILL);
  kill(Pid, SIGKILL);
  ReapChild(Pid, std::chrono::seconds(30), &RawStatus, &PeakRssKb);
  Reaped = true;
}
