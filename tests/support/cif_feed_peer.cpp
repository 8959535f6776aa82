/*
 * Runs a feed server as a child process and steers it through a shared folder: Put and Behave
 * write files into Dir, and Requests reads the requests.log found there. SharedCifFeed makes the
 * folder, starts the script on it and fills in the four ports from the script's output, so Url
 * needs a peer that has been through it. Gzip stands apart and makes compressed bytes for a test
 * to serve.
 */
#include "support/cif_feed_peer.h"

#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/peer_common.h"

std::string CifFeedPeer::Url(bool tls) const {
  return std::string(tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(tls ? TlsFeedPort : FeedPort) +
         "/ntrod/CifFileAuthenticate";
}

void CifFeedPeer::Reset() const {
  DIR* d = opendir(Dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // CaFile points into tls and the same peer serves later tests, so that folder must stay.
    // requests.log goes with the rest, which is what empties Requests().
    if (name == "." || name == ".." || name == "tls") continue;
    ::unlink((Dir + "/" + name).c_str());
  }
  closedir(d);
}

void CifFeedPeer::Put(const std::string& name, const std::string& bytes) const {
  std::ofstream(Dir + "/" + name, std::ios::binary) << bytes;
}

void CifFeedPeer::Behave(const std::string& name, const std::string& how) const {
  std::ofstream(Dir + "/" + name + ".behave") << how;
}

std::vector<std::string> CifFeedPeer::Requests() const {
  std::istringstream in(peers::ReadFile(Dir + "/requests.log"));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

CifFeedPeer& SharedCifFeed() {
  static CifFeedPeer* peer = [] {
    auto* p = new CifFeedPeer;
    p->Dir = MakeTempDir("cif-feed");
    p->Password = peers::UniquePassword("feed");
    std::string why;
    const std::string script = std::string(SOURCE_DIR) + "/tests/support/cif_feed_server.py";
    Environment env = {{"PATH", "/usr/bin:/bin"}};
    if (!p->Process.Start({"/usr/bin/python3",
                           {script, p->Dir, p->User, p->Password, "--tls"},
                           env,
                           false,
                           "",
                           ""},
                          &why)) {
      throw std::runtime_error("cif feed peer: " + why);
    }
    if (!p->Process.WaitForOutput(Stream::Out, "\n", peers::kStartTimeout)) {
      throw std::runtime_error("cif feed peer did not start: " + p->Process.Output(Stream::Err));
    }
    std::istringstream in(p->Process.Output(Stream::Out));
    std::string word;
    in >> word >> p->FeedPort >> p->FilePort >> p->TlsFeedPort >> p->TlsFilePort;
    // TlsFilePort is read last, so a line that ends early or holds a word in place of a port
    // leaves it at 0, and this one test covers all four.
    if (word != "ports" || p->TlsFilePort == 0) {
      throw std::runtime_error("cif feed peer said: " + p->Process.Output(Stream::Out));
    }
    p->CaFile = p->Dir + "/tls/ca.pem";
    return p;
  }();
  return *peer;
}

std::string Gzip(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits of 15 selects a gzip header and trailer in place of zlib's own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // deflateBound allowed for the worst case, so one call with Z_FINISH ends the stream; total_out
  // then trims the spare bytes.
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
