// The feed's speed correction table: the feed's speed text to the corrected speed text.
#pragma once

#include <array>
#include <optional>
#include <string_view>

struct SpeedCorrection {
  std::string_view Feed;
  std::string_view Corrected;
};

// The 21 corrections, used exactly as listed; they follow no single ratio ("56" gives "20").
// A compile-time constant, sorted by feed text for the look-up.
inline constexpr std::array<SpeedCorrection, 21> SpeedMap{{
    {"101", "45"},  {"112", "50"},  {"123", "55"},  {"134", "60"}, {"157", "70"},  {"168", "75"},
    {"179", "80"},  {"195", "87"},  {"201", "90"},  {"213", "95"}, {"22", "10"},   {"224", "100"},
    {"246", "110"}, {"280", "125"}, {"314", "140"}, {"34", "15"},  {"417", "186"}, {"56", "20"},
    {"67", "30"},   {"78", "35"},   {"89", "40"},
}};

// The corrected text for an exact feed value, or none when the table has no such entry.
std::optional<std::string_view> CorrectSpeed(std::string_view feed);
