// The guards of a query's texts: a clock time, a train UID, a TIPLOC, a CRS code. What passes
// is plain capital letters and digits, so it can go into a query as it stands.
#include <algorithm>

#include "pkg/timetable/rules.h"

namespace timetable {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isCapital(char c) { return c >= 'A' && c <= 'Z'; }
bool isCapitalOrDigit(char c) { return isCapital(c) || isDigit(c); }

}  // namespace

std::optional<int> ParseClock(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  if (!isDigit(text[0]) || !isDigit(text[1]) || !isDigit(text[3]) || !isDigit(text[4])) {
    return std::nullopt;
  }
  const int hours = (text[0] - '0') * 10 + (text[1] - '0');
  const int minutes = (text[3] - '0') * 10 + (text[4] - '0');
  if (hours > 23 || minutes > 59) return std::nullopt;
  return hours * 60 + minutes;
}

bool IsTrainUid(std::string_view text) {
  return text.size() == 6 && std::all_of(text.begin(), text.end(), isCapitalOrDigit);
}

bool IsTiploc(std::string_view text) {
  return !text.empty() && text.size() <= 7 &&
         std::all_of(text.begin(), text.end(), isCapitalOrDigit);
}

bool IsCrs(std::string_view text) {
  return text.size() == 3 && std::all_of(text.begin(), text.end(), isCapital);
}

}  // namespace timetable
