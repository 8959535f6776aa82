/*
 * Prepares the state folder for a single run: makes it, locks a file inside it, and only then
 * clears away old downloads. The caller gets the lock as a value and must keep it for as long as
 * it uses the folder.
 */
#include "cif/state_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>

#include "cif/fetch.h"
#include "log/log.h"

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// Only when the lock is held: a download of a run still going would be under it.
void removeLeftovers(const std::string& dir) {
  std::unique_ptr<DIR, DirCloser> d(opendir(dir.c_str()));
  if (!d) return;
  while (dirent* e = readdir(d.get())) {
    if (!std::string_view(e->d_name).starts_with(kCifDownloadPrefix)) continue;
    const std::string path = dir + "/" + e->d_name;
    if (::unlink(path.c_str()) == 0) {
      Msg.Info("Removed the download an interrupted run left: ", path);
    }
  }
}

}  // namespace

dyb::Result<CifStateLock> LockCifStateDir(const std::string& dir) {
  // An existing folder is fine and keeps the mode it has.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return dyb::Fail("cannot make the state folder " + dir + ": " + std::strerror(errno));
  }
  const std::string path = dir + "/planwright-cif.lock";
  CifStateLock lock{dyb::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))};
  if (!lock.Fd.Valid()) return dyb::Fail("cannot open " + path + ": " + std::strerror(errno));
  // The kernel ties this lock to the open file, so it goes when the process ends, even by a crash.
  // The lock file itself stays; its presence alone means nothing.
  if (::flock(lock.Fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      return dyb::Fail("another planwright-cif run holds " + path + ": one run at a time");
    }
    return dyb::Fail("cannot lock " + path + ": " + std::strerror(errno));
  }
  removeLeftovers(dir);
  return lock;
}
