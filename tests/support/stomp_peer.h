// A scripted STOMP broker for tests.
//
// StompPeer listens on 127.0.0.1 with an ephemeral port and hands each accepted client
// connection to the test as a StompPeerConn. Each connection records every byte the client
// sends (Received(), for byte-for-byte checks), parses the client's frames (NextFrame()), and can
// send raw bytes or frames back. By default it behaves like a friendly ActiveMQ: it answers
// CONNECT with CONNECTED, answers any frame carrying "receipt" with RECEIPT, closes after the
// RECEIPT to DISCONNECT, and follows each frame it sends with "\n". StompPeerOptions turns each
// of these off, e.g. for a broker that never answers.
//
// Typical use:
//   StompPeer peer;
//   auto conn = stomp::Dial("127.0.0.1", peer.Port(), opts).Value();
//   auto pc = peer.Accept();                        // the server side of that connection
//   auto connect = pc->NextFrame();                 // the CONNECT frame, parsed
//   auto sub = conn->Subscribe("/topic/X", "auto", {}).Value();
//   auto subscribe = pc->NextFrame();               // SUBSCRIBE
//   pc->SendMessage("1", "/topic/X", "body");
//   pc->CloseWrite();                               // FIN: the client sees "connection closed"
//
// Every wait takes a timeout (kStompPeerWait by default) and returns a failure value when it
// passes, so a test never hangs on a misbehaving client. All methods may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "stomp/decoder.h"
#include "stomp/frame.h"

inline constexpr std::chrono::milliseconds kStompPeerWait{5000};

// A CONNECTED frame in ActiveMQ's header order: "server", "heart-beat", "session", "version".
// An empty version leaves the "version" header out; so does an empty heartBeat for "heart-beat".
stomp::Frame StompConnectedFrame(const std::string& version = "1.2",
                                 const std::string& heartBeat = "0,0");

struct StompPeerOptions {
  // Answer each CONNECT (or STOMP) frame with Connected. Off: the broker never answers it.
  bool AnswerConnect = true;
  stomp::Frame Connected = StompConnectedFrame();
  // Answer each frame carrying a "receipt" header with a matching RECEIPT. Off: never.
  bool AnswerReceipts = true;
  // After the RECEIPT to DISCONNECT, close the connection (FIN), as ActiveMQ does.
  bool CloseAfterDisconnect = true;
  // Follow each frame sent (automatic or by Send*Frame helpers) with "\n", as ActiveMQ does.
  bool NewlineAfterFrame = true;
};

// The broker's side of one client connection.
class StompPeerConn {
 public:
  StompPeerConn(int fd, const StompPeerOptions& opts);
  ~StompPeerConn();
  StompPeerConn(const StompPeerConn&) = delete;
  StompPeerConn& operator=(const StompPeerConn&) = delete;

  // The next frame from the client, in order (heart-beats are not frames). nullopt when none
  // comes within timeout, or when the client has closed and every frame has been taken.
  std::optional<stomp::Frame> NextFrame(std::chrono::milliseconds timeout = kStompPeerWait);
  // Every byte received from the client so far, heart-beats included.
  std::string Received() const;
  // Waits until pred(Received()) holds; false at the timeout.
  bool WaitReceived(const std::function<bool(const std::string&)>& pred,
                    std::chrono::milliseconds timeout = kStompPeerWait);
  // Waits until the client has closed its side (EOF or reset); false at the timeout.
  bool WaitClientClosed(std::chrono::milliseconds timeout = kStompPeerWait);
  bool ClientClosed() const;
  // Why the client's bytes stopped parsing as STOMP, or "".
  std::string DecodeError() const;

  // Sends bytes as they are, blocking while the client does not read. False once the socket
  // has failed or been closed.
  bool SendRaw(std::string_view bytes);
  // Sends a frame encoded for the version agreed in CONNECTED (1.0 before), plus "\n" if
  // NewlineAfterFrame.
  bool SendFrame(const stomp::Frame& f);
  // MESSAGE with "subscription", "message-id" (made up), "destination", "content-length",
  // then extra.
  bool SendMessage(const std::string& subscription, const std::string& destination,
                   std::string_view body, const std::vector<stomp::Header>& extra = {});
  // ERROR with a "message" header (left out when message is nullopt) and a body.
  bool SendError(const std::optional<std::string>& message, std::string_view body = "");
  bool SendReceipt(const std::string& receiptId);
  // Bytes successfully handed to the socket so far.
  uint64_t BytesSent() const;

  // Changes the automatic answers from now on.
  void SetAnswerReceipts(bool on);
  // For scripts that answer CONNECT themselves: the version whose escaping SendFrame uses and
  // the client's later frames are parsed with.
  void SetVersion(stomp::Version v);
  // Stops reading the socket, so the client's writes back up once the buffers fill; what is
  // already received stays available.
  void StopReading();
  void ResumeReading();
  // FIN: the broker sends nothing more but goes on reading.
  void CloseWrite();
  // Closes both ways with FIN; blocked SendRaw calls fail at once.
  void Close();
  // Closes with a TCP reset (RST), as a crashed broker host might. Do not call while another
  // thread is inside SendRaw.
  void Reset();

 private:
  void readLoop();
  void onFrame(const stomp::Frame& f);
  void stopReader();

  int fd_;
  int wake_;
  StompPeerOptions opts_;
  std::thread reader_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  std::deque<stomp::Frame> frames_;
  stomp::Decoder decoder_;
  stomp::Version version_ = stomp::Version::V10;
  bool clientClosed_ = false;
  bool paused_ = false;
  bool stopping_ = false;
  bool answerReceipts_;
  uint64_t bytesSent_ = 0;
  uint64_t messageIds_ = 0;

  std::mutex writeMu_;
};

class StompPeer {
 public:
  explicit StompPeer(StompPeerOptions opts = {});
  ~StompPeer();
  StompPeer(const StompPeer&) = delete;
  StompPeer& operator=(const StompPeer&) = delete;

  uint16_t Port() const { return port_; }
  // The next accepted connection; nullptr when none arrives within timeout.
  std::shared_ptr<StompPeerConn> Accept(std::chrono::milliseconds timeout = kStompPeerWait);
  // Stops accepting: later connection attempts are refused.
  void StopListening();

 private:
  void acceptLoop();

  StompPeerOptions opts_;
  int listenFd_ = -1;
  int wake_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<StompPeerConn>> pending_;
  std::vector<std::shared_ptr<StompPeerConn>> all_;
  bool stopped_ = false;
};
