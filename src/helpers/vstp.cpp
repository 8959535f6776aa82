/*
 * Looks up a feed speed by binary search in a table whose order is checked at compile time.
 */
#include "helpers/vstp.h"

#include <algorithm>

namespace {

constexpr bool sorted() {
  for (size_t i = 1; i < SpeedMap.size(); ++i) {
    if (!(SpeedMap[i - 1].Feed < SpeedMap[i].Feed)) return false;
  }
  return true;
}
static_assert(sorted(), "SpeedMap must be sorted by feed text");

}  // namespace

std::optional<std::string_view> CorrectSpeed(std::string_view feed) {
  auto it =
      std::lower_bound(SpeedMap.begin(), SpeedMap.end(), feed,
                       [](const SpeedCorrection& e, std::string_view v) { return e.Feed < v; });
  // lower_bound gives the first entry not below feed: "100" lands on "101", hence the test for
  // equality.
  if (it == SpeedMap.end() || it->Feed != feed) return std::nullopt;
  return it->Corrected;
}
