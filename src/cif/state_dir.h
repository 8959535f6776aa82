// planwright-cif's state folder (the cif_state_dir setting; systemd's StateDirectory): where
// downloads are put before they are imported, and the lock that keeps two runs on this host
// from downloading into it at once (the import lease, dbAccess/cif_lease.h, keeps any two runs
// from importing at once).
#pragma once

#include <string>

#include "base/result.h"
#include "base/unique_fd.h"

// The lock is held for as long as its owner lives.
struct CifStateLock {
  dyb::UniqueFd Fd;
};

// Makes the folder when it is missing (one level, owner only), takes the lock without waiting,
// and removes the downloads an interrupted run left. Fails when another run holds the lock.
dyb::Result<CifStateLock> LockCifStateDir(const std::string& dir);
