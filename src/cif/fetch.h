// Downloads the SCHEDULE feed's files with libcurl.
//
// The feed answers the configured URL, which asks for HTTP Basic authentication, with a redirect
// to a short-lived URL on a file host. The credentials go to the configured URL only: the
// redirect is followed by hand, in a request of its own without them, and never from https down
// to http. TLS certificates are checked against the system's store (or CaFile).
//
// A download goes to a temporary file in the state folder and is checked while it arrives: it
// must start as gzip and end as a whole gzip stream, so a partial or cut file is never handed
// on. Network errors, stalls, a cut body, 5xx answers and the file host's 401 or 403 (a lapsed
// link) are tried again with back-off; the feed refusing the login (401, 403), a missing file
// (404) and a body that is not gzip are not, since no retry mends them. A stop request (cif/stop.h)
// ends a transfer or the wait before the next attempt at once, and the download fails with the
// stop's text. No text made here holds the password or the file host's signed query.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.h"

struct CifFetchOptions {
  std::string Url;   // the file's URL at the feed (CifFileUrl)
  std::string Name;  // how the log names the file ("toc-full")
  std::string User, Password;
  std::string CaFile;  // PEM certificates to trust in place of the system's store; empty: none
  std::chrono::seconds ConnectTimeout{30};
  std::chrono::seconds StallTimeout{60};  // no byte for this long ends the attempt
  // Less than MinSpeed bytes a second, on average over a whole SlowWindow, ends the attempt as a
  // stall does; 0: no floor.
  uint64_t MinSpeed = 10000;
  std::chrono::seconds SlowWindow{300};
  int Attempts = 4;
  std::chrono::milliseconds RetryDelay{5000};  // before the second attempt; doubled after
  std::chrono::milliseconds ProgressEvery{5000};
};

// The days of the feed's update files, in the feed's own words, Monday first.
inline constexpr std::array<const char*, 7> kCifDays = {"mon", "tue", "wed", "thu",
                                                        "fri", "sat", "sun"};
// True for one of kCifDays.
bool IsCifDay(const std::string& day);
// The feed's name of the full file (day empty), "toc-full", or of one day's update,
// "toc-update-mon".
std::string CifFileName(const std::string& day);
// The URL of the full file (day empty) or of one day's update under base.
std::string CifFileUrl(const std::string& base, const std::string& day);
// scheme://host[:port] of a URL, all the log shows of one: a path or query may be signed.
std::string CifUrlOrigin(const std::string& url);

// A file that is removed when its owner goes.
class CifTempFile {
 public:
  CifTempFile() = default;
  explicit CifTempFile(std::string path) : path_(std::move(path)) {}
  ~CifTempFile();
  CifTempFile(CifTempFile&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  CifTempFile& operator=(CifTempFile&& o) noexcept;
  CifTempFile(const CifTempFile&) = delete;
  CifTempFile& operator=(const CifTempFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// What the temporary downloads in the state folder are called; an interrupted run leaves one.
inline constexpr const char* kCifDownloadPrefix = ".planwright-cif-";

struct CifDownload {
  CifTempFile File;
  uint64_t Bytes = 0;  // of the file, as downloaded (gzip)
};

// Downloads the whole file into a new temporary file in dir.
dyb::Result<CifDownload> DownloadCifFile(const CifFetchOptions& o, const std::string& dir);

struct CifFirstLine {
  bool Missing = false;    // the feed has no such file (404)
  std::string Line;        // the file's first line, inflated, without its end-of-line
  uint64_t BytesRead = 0;  // everything received for it: headers and body, every request
};

// Reads no more of the file than its first line: the transfer stops there. A file the feed
// does not have is Missing rather than a failure.
dyb::Result<CifFirstLine> FetchCifFirstLine(const CifFetchOptions& o);
