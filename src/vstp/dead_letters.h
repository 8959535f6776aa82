// Keeping a message the handler received and could not use, when the dead_letters setting is
// on: one document in daybrook.deadLetters (dbAccess/dead_letters.h), written before the
// message is acknowledged.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "stomp/frame.h"

// The dead_letters setting; written once before the handler thread starts.
extern bool KeepDeadLetters;

// The reasons a message is kept for. A frame over another of the decoder's limits is kept
// under that limit's name.
inline constexpr std::string_view kUnreadable = "unreadable";
inline constexpr std::string_view kUnknownTransactionType = "unknown transaction type";
inline constexpr std::string_view kTooLarge = "too large";
inline constexpr std::string_view kRefusedByTheDatabase = "refused by the database";

// Writes msg as a dead letter with its reason and the error's text; readPastLength is the
// length of a body that was read past and never held (the document then has no body). Logs
// Info "Message kept in dead letters: " and the reason on success; false when the write
// failed, which is then logged like a failed insert.
bool KeepDeadLetter(const stomp::Frame& msg, std::string_view reason, std::string_view error,
                    std::optional<size_t> readPastLength = std::nullopt);
