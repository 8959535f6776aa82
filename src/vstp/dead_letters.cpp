/*
 * Copies a message the handler could not use into one document and counts and logs it only after
 * the write succeeds; on false, a durable handler stops without acknowledging the message.
 */
#include "vstp/dead_letters.h"

#include <chrono>
#include <string>

#include "dbAccess/dead_letters.h"
#include "helpers/metrics.h"
#include "log/log.h"

bool KeepDeadLetters = false;

bool KeepDeadLetter(const stomp::Frame& msg, std::string_view reason, std::string_view error,
                    std::optional<size_t> readPastLength) {
  DeadLetter letter;
  letter.ReceivedAtMillis = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
  letter.Reason = reason;
  letter.Error = error;
  if (const std::string* id = msg.Get("message-id")) letter.MessageId = *id;
  letter.Headers.reserve(msg.Headers.size());
  // Pairs are appended in frame order, so a repeated header name keeps each value.
  for (const stomp::Header& h : msg.Headers) letter.Headers.emplace_back(h.Name, h.Value);
  // A skipped message whose body was not dropped arrives without a length and stores msg.Body.
  if (readPastLength) {
    letter.BodyLength = *readPastLength;
  } else {
    letter.Body = msg.Body;
  }
  if (!PutDeadLetter(letter)) return false;
  MetricDeadLetter(reason);
  Msg.Info("Message kept in dead letters: ", reason);
  return true;
}
