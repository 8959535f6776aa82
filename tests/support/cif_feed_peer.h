// The SCHEDULE feed on loopback, as the operator serves it (support/cif_feed_server.py, Debian's
// Python): a feed that asks for HTTP Basic and answers with a redirect to a file host on another
// port, which serves the files. The same pair runs over TLS, with a certificate for 127.0.0.1
// signed by a CA made at start-up (CaFile); trust it with the cif_ca_file setting.
//
//   CifFeedPeer& feed = SharedCifFeed();
//   feed.Reset();                                    // no files, no requests
//   feed.Put("toc-full", gzippedBytes);              // served for day=toc-full
//   feed.Behave("toc-update-mon", "fail 2");         // 500 twice, then the file
//   run planwright-cif with DYB_CIF_URL=feed.Url(false), DYB_NROD_USER=feed.User, ...
//   feed.Requests();                                 // "feed /ntrod/... authorization=yes", ...
//
// Behaviours (Behave), of the file host unless said: "fail N" (500 to the first N requests),
// "fail N STATUS" (STATUS instead, such as 403), "stall" (half the file, then nothing), "cut"
// (half the file, then the connection closes), "trickle" (16 bytes every 0.1 s), "downgrade"
// (the TLS feed redirects to the plain file host). A name without a file is a 404.
#pragma once

#include <string>
#include <vector>

#include "support/process.h"

struct CifFeedPeer {
  std::string Dir;  // the files served, by name
  std::string User = "feeduser";
  std::string Password;  // unique per start, so a test can look for it in any output
  int FeedPort = 0, FilePort = 0, TlsFeedPort = 0, TlsFilePort = 0;
  std::string CaFile;
  ChildProcess Process;

  // The cif_url setting for the plain or the TLS pair.
  std::string Url(bool tls) const;
  // Removes every file, behaviour, "fail N" count and logged request.
  void Reset() const;
  void Put(const std::string& name, const std::string& bytes) const;
  void Behave(const std::string& name, const std::string& how) const;
  std::vector<std::string> Requests() const;
};

// Started on first use, from the main thread; killed when the test process ends. Throws
// std::runtime_error when it cannot start.
CifFeedPeer& SharedCifFeed();

// text compressed as one gzip member.
std::string Gzip(const std::string& text);
