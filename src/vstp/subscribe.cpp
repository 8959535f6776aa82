#include "vstp/subscribe.h"

#include <unistd.h>

#include <thread>

#include "helpers/notify.h"
#include "log/log.h"
#include "messaging/client.h"
#include "vstp/handler.h"

void Subscribe(const Configuration& cfg) {
  std::vector<stomp::Header> extra;
  if (cfg.NrodDurable) {
    // The broker keeps a durable subscription's messages while the service is down.
    extra.push_back({"activemq.subscriptionName", cfg.NrodUser + "-mq-client"});
  }
  std::string err;
  auto sub = Client->Subscribe("/topic/VSTP_ALL", "auto", extra, &err);
  if (!sub) Msg.Fatal("Unable to start subscription: ", err);
  Msg.Info("Subscription to VSTP topic successful, listening");
  NotifyReady();
  std::thread([sub] { RunMessageHandler(sub); }).detach();
  for (;;) ::pause();
}
