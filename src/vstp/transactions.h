// The feed's transaction types, listed once: the exact, case-sensitive word a message carries
// and the label planwright_messages_total counts it under.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

enum class Transaction { Create, Delete, Update, Unknown };

struct TransactionName {
  Transaction Type;
  std::string_view Word;   // as the feed sends it; the Unknown row's is never matched
  std::string_view Label;  // the metric's label value
};

// In the order of the enum, so a row is found by its index.
inline constexpr std::array<TransactionName, 4> kTransactions = {{
    {Transaction::Create, "Create", "create"},
    {Transaction::Delete, "Delete", "delete"},
    {Transaction::Update, "Update", "update"},
    {Transaction::Unknown, "", "unknown"},
}};

// The type a word names: an exact match, no trimming, no case folding; anything else
// (the empty text included) is Unknown.
inline Transaction TransactionOf(std::string_view word) {
  for (const TransactionName& t : kTransactions) {
    if (t.Type != Transaction::Unknown && t.Word == word) return t.Type;
  }
  return Transaction::Unknown;
}

inline std::string_view TransactionLabel(Transaction type) {
  return kTransactions[static_cast<size_t>(type)].Label;
}
