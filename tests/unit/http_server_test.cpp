// The HTTP server with its answers made on workers (the timetable's): a slow answer holds up
// only its own client, idle and lagging clients are dropped after their time but not for the
// time the server spends on an answer, and a request too large is refused at once.
#include "helpers/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_client.h"

using namespace std::chrono_literals;

namespace {

// What the handler of the server below waits on: GET /slow takes until Release().
struct Gate {
  std::mutex Mu;
  std::condition_variable Changed;
  bool Open = false;
  int Waiting = 0;
  std::atomic<int> Answered{0};

  void Release() {
    const std::lock_guard lk(Mu);
    Open = true;
    Changed.notify_all();
  }
  bool WaitForWaiting(int n) {
    std::unique_lock lk(Mu);
    return Changed.wait_for(lk, 60s, [&] { return Waiting >= n; });
  }
};

// A server with two workers on a free loopback port. The gate outlives the test, as the
// server's threads do.
struct WorkerServer {
  int Port = 0;
  Gate* G = new Gate;
  explicit WorkerServer(std::chrono::milliseconds clientTimeout) {
    dyb::Result<dyb::UniqueFd> fd = BindListener({"127.0.0.1", 0, false});
    EXPECT_TRUE(fd) << fd.Error();
    Port = BoundPort(*fd);
    HttpServerOptions o;
    o.ClientTimeout = clientTimeout;
    o.Workers = 2;
    o.MaxRequest = 1024;
    // "/quick..." is answered on the polling thread.
    o.NeedsWorker = [](const HttpRequest& r) { return !r.Target.starts_with("/quick"); };
    Gate* g = G;
    EXPECT_TRUE(ServeHttp(
        std::move(fd).Value(),
        [g](const HttpRequest& r) {
          HttpAnswer a;
          if (r.State != HttpRead::Complete) {
            a.Status = 400;
          } else if (r.Target == "/slow") {
            std::unique_lock lk(g->Mu);
            ++g->Waiting;
            g->Changed.notify_all();
            g->Changed.wait(lk, [g] { return g->Open; });
          }
          ++g->Answered;
          a.Body = std::string(r.Target) + "\n";
          return HttpAnswerBytes(a);
        },
        o));
  }
};

const std::string kGet = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServerTest, ASlowAnswerAndIdleClientsHoldNoOtherAnswerOff) {
  WorkerServer server(10min);
  std::vector<std::unique_ptr<HttpTestClient>> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(std::make_unique<HttpTestClient>(server.Port));
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(idle[i]->Send("GET /fast HTTP/1.1\r\nHost:"));
  HttpTestClient slow(server.Port);
  EXPECT_TRUE(slow.Send("GET /slow HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(server.G->WaitForWaiting(1));

  // One worker is held by the slow answer; the other serves these, all sent before any is read.
  std::vector<std::unique_ptr<HttpTestClient>> quick;
  for (int i = 0; i < 40; ++i) {
    quick.push_back(std::make_unique<HttpTestClient>(server.Port));
    EXPECT_TRUE(quick.back()->Send(kGet));
  }
  for (auto& c : quick) {
    const std::string answer = c->ReadToClose();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n/fast\n")) << answer;
  }
  EXPECT_EQ(server.G->Answered.load(), 40);

  server.G->Release();
  EXPECT_TRUE(slow.ReadToClose().ends_with("/slow\n"));
}

TEST(HttpServerTest, IdleOrLaggingClientIsDroppedButNotForTheAnswersTime) {
  WorkerServer server(300ms);
  // Asked before the others connect; its answer is released only after they have been
  // dropped, so it takes longer than a client's time.
  HttpTestClient slow(server.Port);
  EXPECT_TRUE(slow.Send("GET /slow HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(server.G->WaitForWaiting(1));

  HttpTestClient idle(server.Port), lagging(server.Port);
  EXPECT_TRUE(lagging.Send("GET /fast HTTP/1.1\r\n"));
  EXPECT_EQ(idle.ReadToClose(), "");
  EXPECT_EQ(lagging.ReadToClose(), "");
  server.G->Release();
  EXPECT_TRUE(slow.ReadToClose().starts_with("HTTP/1.1 200 OK\r\n"));

  HttpTestClient late(server.Port);
  EXPECT_TRUE(late.Send(kGet));
  EXPECT_TRUE(late.ReadToClose().starts_with("HTTP/1.1 200 OK\r\n"));
}

TEST(HttpServerTest, WhatNeedsNoWorkerIsAnsweredWhileEveryWorkerWaits) {
  WorkerServer server(10min);
  HttpTestClient slow1(server.Port), slow2(server.Port);
  EXPECT_TRUE(slow1.Send("GET /slow HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(slow2.Send("GET /slow HTTP/1.1\r\n\r\n"));
  ASSERT_TRUE(server.G->WaitForWaiting(2));

  HttpTestClient queued(server.Port), quick(server.Port);
  EXPECT_TRUE(queued.Send(kGet));
  EXPECT_TRUE(quick.Send("GET /quick HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(quick.ReadToClose().ends_with("/quick\n"));
  // The one that needs a worker has waited for one.
  EXPECT_EQ(server.G->Answered.load(), 1);
  server.G->Release();
  EXPECT_TRUE(queued.ReadToClose().ends_with("/fast\n"));
  EXPECT_TRUE(slow1.ReadToClose().ends_with("/slow\n"));
  EXPECT_TRUE(slow2.ReadToClose().ends_with("/slow\n"));
}

TEST(HttpServerTest, AHugeRequestIsRefusedAtOnce) {
  WorkerServer server(10min);
  for (const std::string& request :
       {"GET /" + std::string(2000, 'a'), "GET /fast HTTP/1.1\r\nX: " + std::string(2000, 'b')}) {
    HttpTestClient c(server.Port);
    c.Send(request);  // the server may close before it has all of it
    EXPECT_TRUE(c.ReadToClose().starts_with("HTTP/1.1 400 Bad Request\r\n")) << request.size();
  }
}

}  // namespace
