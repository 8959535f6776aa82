#include "vstp/subscribe.h"

#include <unistd.h>

#include <thread>

#include "helpers/metrics.h"
#include "helpers/notify.h"
#include "log/log.h"
#include "messaging/client.h"
#include "messaging/wire.h"
#include "stomp/conn.h"
#include "vstp/dead_letters.h"
#include "vstp/handler.h"

void Subscribe(const Configuration& cfg) {
  const bool durable = cfg.NrodDurable;
  std::vector<stomp::Header> extra;
  if (durable) {
    // The broker keeps the subscription's messages while the service is down, and counts one
    // as consumed only once it is acknowledged; it sends no more unacknowledged messages than
    // the prefetch window.
    extra.push_back({"activemq.subscriptionName", ClientId(cfg.NrodUser)});
    extra.push_back({"activemq.prefetchSize", std::to_string(kPrefetchWindow)});
  }
  auto subscribed =
      Client.load()->Subscribe("/topic/VSTP_ALL", durable ? "client-individual" : "auto", extra);
  if (!subscribed) Msg.Fatal("Unable to start subscription: ", subscribed.Error());
  std::shared_ptr<stomp::Subscription> sub = std::move(subscribed).Value();
  Msg.Info("Subscription to VSTP topic successful, listening");
  NotifyReady();
  KeepDeadLetters = cfg.DeadLetters;
  MetricWatchFeed([] { return !Client.load()->Ended(); }, [sub] { return sub->Queued(); });
  std::thread([sub, durable] { RunMessageHandler(sub, durable); }).detach();
  for (;;) ::pause();
}
