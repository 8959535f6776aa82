// Child processes for tests: the service binary, the peers, and any other tool a test runs.
//
// Every child gets its own process group, stdin from /dev/null, stdout and stderr each in a
// file of its own, and SIGKILL when the thread that started it ends (PR_SET_PDEATHSIG), so a
// crashed test run leaves nothing behind. Start children from the test's main thread: the
// death signal follows the starting thread, not the process.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

using Environment = std::map<std::string, std::string>;

// A fresh, empty folder under $TMPDIR (or /tmp), named after tag. It is removed when the test
// process exits, unless DYB_TEST_KEEP_DIRS is set; the folders of a test process that was
// killed are removed by the next one that makes a folder.
std::string MakeTempDir(const std::string& tag);
// Removes a folder made by MakeTempDir now.
void RemoveTempDir(const std::string& dir);

// The test process's own environment, for children that should see all of it.
Environment CurrentEnvironment();

// The low level: what to run and where its output goes.
struct SpawnOptions {
  std::string Binary;             // a path; looked up in PATH when it holds no "/"
  std::vector<std::string> Args;  // without argv[0]
  Environment Env;                // exactly the child's environment
  std::string WorkDir;            // empty: the test's current folder
  std::string StdoutPath;         // empty: /dev/null
  std::string StderrPath;         // empty: /dev/null; may equal StdoutPath
  bool Append = false;            // keep what the files hold (a restarted peer's log)
  // Run as this user, with its group and no others (a root test process only, e.g. a server
  // that refuses to run as root); empty: as the test process. The death signal still applies.
  std::string User;
};

// Starts the child; its pid is also its process group id. Returns -1 and sets err on failure,
// including a failed exec.
pid_t SpawnChild(const SpawnOptions& opts, std::string* err);

// Reaps the child once it has exited, waiting up to timeout. Fills the raw wait status and the
// peak resident size in KiB when given. False when it is still running at the deadline.
bool ReapChild(pid_t pid, std::chrono::milliseconds timeout, int* status = nullptr,
               long* peakRssKb = nullptr);

// Sends sig to the child's process group, waits up to grace for it to end, then SIGKILLs the
// group and reaps it. Returns the raw wait status, or -1 when the child was not ours to reap.
int StopChild(pid_t pid, int sig, std::chrono::milliseconds grace);

// An exit status as a shell shows it: the exit code, or 128 + the signal number.
int ExitCodeOf(int rawStatus);

// No such process any more, or a zombie nobody has reaped yet.
bool ProcessGone(pid_t pid);

enum class Stream { Out, Err };

struct ChildOptions {
  std::string Binary;
  std::vector<std::string> Args;
  Environment Env;               // the exact environment, nothing inherited ...
  bool InheritPathHome = false;  // ... except PATH and HOME when asked (Env wins)
  std::string WorkDir;
  std::string OutputDir;  // where stdout.txt and stderr.txt go; empty: a fresh temp folder
};

// One running child with its captured output. Killed with its group when destroyed.
struct ChildProcess {
  pid_t Pid = -1;
  std::string StdoutPath, StderrPath;
  bool Reaped = false;
  int RawStatus = 0;  // wait status once reaped
  // Peak resident size from wait4 once reaped. Linux counts the forked test process before exec
  // too, so for a small child read VmHWM from /proc/PID/status while it runs instead.
  long PeakRssKb = -1;

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  bool Start(const ChildOptions& opts, std::string* err);
  bool Running();
  // All the child wrote to the stream so far.
  std::string Output(Stream s) const;
  // Polls the stream until it holds needle at least `times` times. Gives up early when the
  // child has exited without writing it.
  bool WaitForOutput(Stream s, const std::string& needle, std::chrono::milliseconds timeout,
                     int times = 1);
  // Polls until the child catches both SIGINT and SIGTERM (the SigCgt mask of
  // /proc/PID/status), so that either takes the child's own path rather than the default
  // action. False when it exits first or the timeout passes.
  bool WaitForSignalsCaught(std::chrono::milliseconds timeout);
  bool SendSignal(int sig);
  // SIGSTOP, and returns once every thread of the child has stopped (kill() returns before the
  // stop takes effect, and until then its threads run on). False when that takes past the
  // timeout. SendSignal(SIGCONT) lets it go on.
  bool Freeze(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The exit status (see ExitCodeOf), or -1 when still running at the deadline.
  int WaitExit(std::chrono::milliseconds timeout);
  // SIGKILLs the group and reaps the child, if it still runs.
  void Kill();
};

// Counts non-overlapping occurrences of needle in text.
int CountOccurrences(const std::string& text, const std::string& needle);
