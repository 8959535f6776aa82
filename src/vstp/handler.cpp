#include "vstp/handler.h"

#include <string_view>
#include <thread>

#include "helpers/notify.h"
#include "log/log.h"
#include "vstp/actions.h"
#include "vstp/parser.h"

uint64_t count = 0;

void handle(const stomp::Frame& msg) {
  ++count;
  Msg.Info("Messages since started: ", count);
  std::string_view body = msg.Body;
  processEntryType(unmarshalData(body));
}

void RunMessageHandler(std::shared_ptr<stomp::Subscription> sub) {
  Msg.Debug("GOROUTINE: VSTP Message Handler Started");
  try {
    while (auto item = sub->Next()) {
      if (item->IsError) {
        Msg.Error("STOMP Message Error: ", item->Error);
        continue;
      }
      Msg.Info("STOMP Message Received");
      NotifyHandling();
      handle(item->Message);
      NotifyHandled(count);
    }
  } catch (...) {
    // Falls through to the recovery path below: the supervisor restarts the process.
  }
  Msg.Warn("GOROUTINE: VSTP Message Handler Stopped");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  Msg.Fatal("GOROUTINE: VSTP Message Handler Failed");
}
