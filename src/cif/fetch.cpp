#include "cif/fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/fd_io.h"
#include "base/unique_fd.h"
#include "cif/progress_line.h"
#include "cif/stop.h"
#include "log/log.h"
#include "planwright_version.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 5;
// A header line is a few hundred bytes; a first line past this is no SCHEDULE file's.
constexpr size_t kMaxFirstLine = size_t{64} << 10;

// curl_global_init may not be called from two threads at once in every libcurl, so one caller runs
// it and the others wait. Both public download functions come through here first.
void initCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

bool startsWithNoCase(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

}  // namespace

// The path and query stay out (the file host's are signed), and so does any user name or
// password.
std::string CifUrlOrigin(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return "the feed";
  const size_t from = scheme + 3;
  size_t end = url.find_first_of("/?#", from);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(from, end - from);
  // The last @ ends the user info, since a password may hold one too: u:p@q@host:8443 becomes
  // host:8443.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  return url.substr(0, from) + authority;
}

namespace {

enum class GzState { Ok, NotGzip, Corrupt };

// Inflates what arrives, to check that it is gzip and, at the end, one or more whole gzip
// members; when Keep is set, keeps the inflated first line.
struct GzipCheck {
  z_stream Z{};
  bool Ready = false;
  bool Ended = false;  // the member read last has ended
  uint64_t Seen = 0;
  std::string Why;
  std::vector<unsigned char> Out = std::vector<unsigned char>(size_t{64} << 10);
  bool Keep = false;
  std::string Line;
  bool LineDone = false;

  GzipCheck() = default;
  // zlib's state points back at Z and inflateEnd must run once for it, so the struct can be
  // neither copied nor moved.
  GzipCheck(const GzipCheck&) = delete;
  GzipCheck& operator=(const GzipCheck&) = delete;
  ~GzipCheck() {
    if (Ready) inflateEnd(&Z);
  }

  // The newline is left out. Line may grow to kMaxFirstLine + 1 bytes, 65537: the one byte over
  // marks a line past the limit without holding more of it, and the subtraction cannot wrap below
  // zero.
  void keep(const unsigned char* p, size_t n) {
    if (!Keep || LineDone) return;
    const void* nl = std::memchr(p, '\n', n);
    const size_t take = nl ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - p) : n;
    Line.append(reinterpret_cast<const char*>(p), std::min(take, kMaxFirstLine + 1 - Line.size()));
    if (nl) LineDone = true;
  }

  GzState feed(const unsigned char* p, size_t n) {
    // The magic bytes are checked before zlib sees them, so a web page sent with status 200 is
    // NotGzip, which is final, and not Corrupt, which is tried again. Seen + i is the offset in
    // the whole stream: when the first piece is a single byte, the next piece's first byte is
    // still compared with 8b.
    for (size_t i = 0; i < n && Seen + i < 2; ++i) {
      if (p[i] != (Seen + i == 0 ? 0x1f : 0x8b)) return GzState::NotGzip;
    }
    Seen += n;
    if (!Ready) {
      // 15 asks for the largest window and the added 16 for a gzip wrapper alone, whose checksum
      // and length zlib then verifies.
      if (inflateInit2(&Z, 15 + 16) != Z_OK) {
        Why = "cannot set up gzip reading";
        return GzState::Corrupt;
      }
      Ready = true;
    }
    Z.next_in = const_cast<unsigned char*>(p);
    Z.avail_in = static_cast<uInt>(n);
    // One piece can inflate to far more than Out holds, so inflate runs until the input is used
    // up, each round overwriting Out.
    while (Z.avail_in > 0 && !(Keep && LineDone)) {
      // The reset waits for a further byte, so a stream that stops at a member's end leaves Ended
      // true. Bytes that follow and are no gzip member make inflate fail.
      if (Ended) {
        // Members may follow one another, as gzip -c a b writes them.
        inflateReset(&Z);
        Ended = false;
      }
      Z.next_out = Out.data();
      Z.avail_out = static_cast<uInt>(Out.size());
      const int rc = inflate(&Z, Z_NO_FLUSH);
      keep(Out.data(), Out.size() - Z.avail_out);
      if (rc == Z_STREAM_END) {
        Ended = true;
      } else if (rc != Z_OK) {
        Why = Z.msg ? Z.msg : "inflate error " + std::to_string(rc);
        return GzState::Corrupt;
      }
    }
    return GzState::Ok;
  }
};

// Why this side ended a transfer; Requested: the run is to stop (CifStopRequested).
enum class Stop {
  None,
  NotGzip,
  Corrupt,
  WriteFailed,
  LineDone,
  LineTooLong,
  Stalled,
  TooSlow,
  Requested
};

// One request's answer as it arrives.
struct Transfer {
  const CifFetchOptions* O = nullptr;
  CURL* Handle = nullptr;
  int Fd = -1;  // File mode; -1: the first line only
  GzipCheck* Gz = nullptr;
  bool Checked = false;  // the status has been looked at
  bool Body = false;     // a 2xx answer: its body is the file
  Stop Stopped = Stop::None;
  int Errno = 0;                            // Stop::WriteFailed
  CifStopCause Cause = CifStopCause::None;  // Stop::Requested
  curl_off_t SlowCount = 0;                 // Stop::TooSlow: what the last window brought
  uint64_t* Bytes = nullptr;                // of the file, across the attempt
  Clock::time_point Started = Clock::now();
  Clock::time_point NextProgress = Started + O->ProgressEvery;
  Clock::time_point LastData = Started;  // when a byte last came
  curl_off_t LastCount = 0;
  Clock::time_point WindowStart = Started;  // of the speed floor's window
  curl_off_t WindowCount = 0;               // received when it started

  void progress() {
    const Clock::time_point now = Clock::now();
    curl_off_t total = -1;
    curl_easy_getinfo(Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &total);
    ShowCifProgress({.Work = CifProgressWork::Download,
                     .Name = O->Name,
                     .Bytes = *Bytes,
                     .Size = total > 0 ? static_cast<uint64_t>(total) : 0,
                     .Elapsed = now - Started});
    if (now < NextProgress) return;
    NextProgress = now + O->ProgressEvery;
    const double secs = std::chrono::duration<double>(now - Started).count();
    const auto rate = static_cast<int64_t>(secs > 0 ? static_cast<double>(*Bytes) / secs : 0);
    if (total > 0) {
      Msg.Info("CIF download of ", O->Name, ": ", *Bytes >> 20, " MiB of ", total >> 20,
               " MiB downloaded, ", rate >> 20, " MiB/s");
    } else {
      Msg.Info("CIF download of ", O->Name, ": ", *Bytes >> 20, " MiB downloaded, ", rate >> 20,
               " MiB/s");
    }
  }
};

size_t onBody(char* p, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.Checked) {
    long status = 0;
    curl_easy_getinfo(t.Handle, CURLINFO_RESPONSE_CODE, &status);
    t.Body = status == 200 || status == 206;
    t.Checked = true;
  }
  if (!t.Body) return n;  // a redirect's or an error's page: read past
  const auto* bytes = reinterpret_cast<const unsigned char*>(p);
  switch (t.Gz->feed(bytes, n)) {
    case GzState::NotGzip:
      t.Stopped = Stop::NotGzip;
      return 0;
    case GzState::Corrupt:
      t.Stopped = Stop::Corrupt;
      return 0;
    case GzState::Ok:
      break;
  }
  *t.Bytes += n;
  if (t.Fd >= 0) {
    if (!dyb::WriteAll(t.Fd, p, n)) {
      t.Errno = errno;
      t.Stopped = Stop::WriteFailed;
      return 0;
    }
    t.progress();
    return n;
  }
  if (t.Gz->LineDone) {
    t.Stopped = Stop::LineDone;
    return 0;  // the rest of the file is not wanted
  }
  if (t.Gz->Line.size() > kMaxFirstLine) {
    t.Stopped = Stop::LineTooLong;
    return 0;
  }
  return n;
}

// libcurl calls this while it connects and waits as well as when bytes come, at least about once
// a second. It ends the transfer when the run is to stop, when nothing at all has come for
// StallTimeout, and when a whole SlowWindow has brought less than MinSpeed on average (a host
// sending a byte now and then is never stalled). libcurl's own low-speed check would end it
// with a timeout's error, not told apart from a connect timeout.
int onProgress(void* user, curl_off_t, curl_off_t now, curl_off_t, curl_off_t) {
  Transfer& t = *static_cast<Transfer*>(user);
  if (const CifStopCause cause = CifStopRequested(); cause != CifStopCause::None) {
    t.Cause = cause;
    t.Stopped = Stop::Requested;
    return 1;
  }
  const Clock::time_point at = Clock::now();
  if (now != t.LastCount) {
    t.LastCount = now;
    t.LastData = at;
  } else if (at - t.LastData >= t.O->StallTimeout) {
    t.Stopped = Stop::Stalled;
    return 1;
  }
  if (t.O->MinSpeed == 0 || at - t.WindowStart < t.O->SlowWindow) return 0;
  const auto floor = static_cast<curl_off_t>(t.O->MinSpeed) * t.O->SlowWindow.count();
  if (now - t.WindowCount < floor) {
    t.SlowCount = now - t.WindowCount;
    t.Stopped = Stop::TooSlow;
    return 1;
  }
  t.WindowStart = at;
  t.WindowCount = now;
  return 0;
}

struct Outcome {
  bool Ok = false;
  bool Retry = false;
  std::string Why;
  bool Missing = false;  // a 404
};

Outcome failed(bool retry, std::string why) { return {false, retry, std::move(why)}; }

// Sorts errors into those that may pass by themselves, such as lost connections, and those a new
// try would meet again. A code not listed is final.
Outcome curlFailure(CURLcode code, const char* err, const std::string& origin) {
  const std::string detail = *err ? err : curl_easy_strerror(code);
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return failed(true, "no answer from " + origin + " in time: " + detail);
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return failed(true, origin + ": " + detail);
    case CURLE_PEER_FAILED_VERIFICATION:
      return failed(false, "the TLS certificate of " + origin + " is not trusted: " + detail);
    case CURLE_UNSUPPORTED_PROTOCOL:
      return failed(false, "the feed sent the download to " + origin +
                               ", which is refused: only https (or http when the feed's URL " +
                               "is http) is followed");
    default:
      return failed(false, origin + ": " + detail);
  }
}

// Whether a request carries the feed's login: the first one only.
enum class Login { Sent, Withheld };

// What one request came to.
struct Answer {
  CURLcode Code = CURLE_OK;
  std::string CurlError;  // libcurl's own words, when it had any
  long Status = 0;
  std::string Location;  // where a redirect points
  Stop Stopped = Stop::None;
  int Errno = 0;                            // Stop::WriteFailed
  CifStopCause Cause = CifStopCause::None;  // Stop::Requested
  curl_off_t SlowCount = 0;                 // Stop::TooSlow
};

// Sets up one request; t receives the answer.
void configure(CURL* e, const CifFetchOptions& o, const std::string& url, Login login,
               curl_slist* headers, Transfer& t, char* err) {
  const std::string agent = std::string("planwright-cif/") + PLANWRIGHT_VERSION;  // copied
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // An https feed hands over to https only; nothing but the web's two is ever spoken.
  const bool https = startsWithNoCase(o.Url, "https://");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.ConnectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.CaFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, o.CaFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (headers) {
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    // A header is in the first few hundred bytes; reading in small pieces stops sooner.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 4096L);
  }
  if (login == Login::Sent) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, o.User.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, o.Password.c_str());
  }
}

// Makes one request, its body going to fd (or, at -1, to the first line alone) through gz;
// adds everything received to received.
dyb::Result<Answer> request(const CifFetchOptions& o, const std::string& url, Login login,
                            curl_slist* headers, int fd, GzipCheck& gz, uint64_t& fileBytes,
                            uint64_t& received) {
  Easy easy(curl_easy_init());
  if (!easy) return dyb::Fail("cannot set up libcurl");
  CURL* e = easy.get();
  char err[CURL_ERROR_SIZE] = "";
  Transfer t{.O = &o, .Handle = e, .Fd = fd, .Gz = &gz, .Bytes = &fileBytes};
  configure(e, o, url, login, headers, t, err);
  Answer a;
  a.Code = curl_easy_perform(e);
  a.CurlError = err;
  a.Stopped = t.Stopped;
  a.Errno = t.Errno;
  a.Cause = t.Cause;
  a.SlowCount = t.SlowCount;
  long headerBytes = 0;
  curl_off_t bodyBytes = 0;
  char* location = nullptr;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &a.Status);
  curl_easy_getinfo(e, CURLINFO_HEADER_SIZE, &headerBytes);
  curl_easy_getinfo(e, CURLINFO_SIZE_DOWNLOAD_T, &bodyBytes);
  curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
  if (location) a.Location = location;
  received += static_cast<uint64_t>(headerBytes) + static_cast<uint64_t>(bodyBytes);
  return a;
}

// The outcome of a request that this side ended, or nothing when it ran its course.
std::optional<Outcome> stoppedOutcome(const Answer& a, const CifFetchOptions& o,
                                      const std::string& origin, const GzipCheck& gz) {
  switch (a.Stopped) {
    case Stop::LineDone:
      return Outcome{true, false, ""};
    case Stop::NotGzip:
      return failed(false, "the answer from " + origin + " is not gzip, so not a SCHEDULE file");
    case Stop::Corrupt:
      return failed(true, "the gzip data from " + origin + " is corrupt: " + gz.Why);
    case Stop::WriteFailed:
      return failed(false, std::string("cannot write the download: ") + std::strerror(a.Errno));
    case Stop::LineTooLong:
      return failed(false, "the first line from " + origin + " is longer than " +
                               std::to_string(kMaxFirstLine >> 10) + " KiB: not a SCHEDULE file");
    case Stop::Stalled:
      return failed(true, "the transfer from " + origin + " stalled: nothing came for " +
                              std::to_string(o.StallTimeout.count()) + " s");
    case Stop::TooSlow:
      return failed(true, "the transfer from " + origin +
                              " was too slow: " + std::to_string(a.SlowCount) + " bytes in " +
                              std::to_string(o.SlowWindow.count()) + " s, under " +
                              std::to_string(o.MinSpeed) + " bytes a second");
    case Stop::Requested:
      return failed(false, CifStopText(a.Cause));
    case Stop::None:
      break;
  }
  return std::nullopt;
}

// The outcome of an answer that is neither ended by this side nor a redirect. Only the feed's
// own 401 or 403 (login Sent) is the login refused.
Outcome statusOutcome(long status, Login login, bool wholeFile, const GzipCheck& gz,
                      const std::string& origin) {
  if (status == 200 || status == 206) {
    if (!wholeFile) return failed(false, "the file from " + origin + " has no complete first line");
    if (!gz.Ended) {
      return failed(true, "the download from " + origin +
                              " ends before its gzip data does: it is incomplete");
    }
    return {true, false, ""};
  }
  const std::string http = "HTTP " + std::to_string(status) + " from " + origin;
  if ((status == 401 || status == 403) && login == Login::Sent) {
    return failed(false, "the feed refused the login (" + http + ")");
  }
  if (status == 401 || status == 403) {
    // The file host's link may have lapsed; the next attempt asks the feed for a new one.
    return failed(true, "the file host refused the download (" + http + ")");
  }
  if (status == 404) {
    Outcome r = failed(false, "no such file at the feed (" + http + ")");
    r.Missing = true;
    return r;
  }
  if (status >= 500) return failed(true, "the feed failed (" + http + ")");
  return failed(false, "the feed answered " + http);
}

// One attempt: the configured URL with the login, then each redirect without it.
Outcome attempt(const CifFetchOptions& o, int fd, GzipCheck& gz, uint64_t& fileBytes,
                uint64_t& received) {
  HeaderList headers;
  if (fd < 0) headers.reset(curl_slist_append(nullptr, "Range: bytes=0-65535"));
  std::string url = o.Url;
  for (int hop = 0;; ++hop) {
    const Login login = hop == 0 ? Login::Sent : Login::Withheld;
    dyb::Result<Answer> a = request(o, url, login, headers.get(), fd, gz, fileBytes, received);
    if (!a) return failed(false, a.Error());
    const std::string origin = CifUrlOrigin(url);
    if (std::optional<Outcome> r = stoppedOutcome(*a, o, origin, gz)) return *r;
    if (a->Code != CURLE_OK) return curlFailure(a->Code, a->CurlError.c_str(), origin);
    if (a->Status < 300 || a->Status >= 400) {
      return statusOutcome(a->Status, login, fd >= 0, gz, origin);
    }
    if (a->Location.empty()) {
      return failed(false, origin + " answered HTTP " + std::to_string(a->Status) +
                               " without a Location to follow");
    }
    if (hop == kMaxRedirects) return failed(false, "more than 5 redirects from the feed");
    url = a->Location;
  }
}

// Runs attempts until one succeeds, one fails for good, none are left, or the run is to stop.
dyb::Result<> withRetries(const CifFetchOptions& o, const std::function<Outcome()>& once) {
  std::chrono::milliseconds delay = o.RetryDelay;
  for (int i = 1;; ++i) {
    Outcome r = once();
    if (r.Ok) return {};
    if (!r.Retry || i >= o.Attempts) return dyb::Fail(r.Why);
    Msg.Warn("CIF download of ", o.Name, " failed (attempt ", i, " of ", o.Attempts, "): ", r.Why,
             "; trying again in ", delay.count(), " ms");
    if (WaitForCifStop(delay)) return dyb::Fail(CifStopText(CifStopRequested()));
    delay *= 2;
  }
}

}  // namespace

bool IsCifDay(const std::string& day) {
  for (const char* d : kCifDays) {
    if (day == d) return true;
  }
  return false;
}

std::string CifFileName(const std::string& day) {
  return day.empty() ? "toc-full" : "toc-update-" + day;
}

std::string CifFileUrl(const std::string& base, const std::string& day) {
  const char* join = base.find('?') == std::string::npos ? "?" : "&";
  const char* type = day.empty() ? "CIF_ALL_FULL_DAILY" : "CIF_ALL_UPDATE_DAILY";
  return base + join + "type=" + type + "&day=" + CifFileName(day);
}

CifTempFile::~CifTempFile() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Removes the file held so far, then takes over the path. o is cleared explicitly, as a moved-from
// string may keep its text and both objects would then unlink one file.
CifTempFile& CifTempFile::operator=(CifTempFile&& o) noexcept {
  if (this != &o) {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

dyb::Result<CifDownload> DownloadCifFile(const CifFetchOptions& o, const std::string& dir) {
  initCurl();
  std::string name = dir + "/" + kCifDownloadPrefix + "XXXXXX";
  dyb::UniqueFd fd(::mkostemp(name.data(), O_CLOEXEC));
  if (!fd.Valid()) {
    return dyb::Fail("cannot make the download's file in " + dir + ": " + std::strerror(errno));
  }
  CifDownload d;
  d.File = CifTempFile(name);
  const Clock::time_point started = Clock::now();
  Msg.Info("CIF download of ", o.Name, " started");
  dyb::Result<> done = withRetries(o, [&]() -> Outcome {
    if (::ftruncate(fd.Get(), 0) != 0 || ::lseek(fd.Get(), 0, SEEK_SET) != 0) {
      return failed(false,
                    std::string("cannot reuse the download's file: ") + std::strerror(errno));
    }
    d.Bytes = 0;
    GzipCheck gz;
    uint64_t received = 0;
    return attempt(o, fd.Get(), gz, d.Bytes, received);
  });
  EndCifProgress();
  if (!done) return dyb::Fail(done.Error());
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  Msg.Info("CIF download of ", o.Name, " complete: ", d.Bytes, " bytes in ", ms, " ms");
  return d;
}

dyb::Result<CifFirstLine> FetchCifFirstLine(const CifFetchOptions& o) {
  initCurl();
  CifFirstLine out;
  dyb::Result<> done = withRetries(o, [&]() -> Outcome {
    GzipCheck gz;
    gz.Keep = true;
    uint64_t fileBytes = 0;
    // out.BytesRead is not reset between tries, so it sums what all of them received.
    Outcome r = attempt(o, -1, gz, fileBytes, out.BytesRead);
    if (r.Ok) out.Line = std::move(gz.Line);
    // A 404 becomes a success here, so withRetries reports no error and the caller gets Missing
    // with an empty Line.
    if (r.Missing) {
      out.Missing = true;
      return {true, false, ""};
    }
    return r;
  });
  if (!done) return dyb::Fail(done.Error());
  if (!out.Line.empty() && out.Line.back() == '\r') out.Line.pop_back();
  return out;
}
