// Finds which of one record's key names a message key is, without regard to letter case.
//
// Keys are compared with the names by simple Unicode case folding. The names are ASCII, and
// the only characters past ASCII whose folding is an ASCII letter are the Kelvin sign (U+212A,
// "k") and the long s (U+017F, "s"), so a key holding any other byte past ASCII matches no
// name. Messages carry far more keys than the records read, and every key of every object is
// looked up, so the common case (an ASCII key) is compared eight bytes at a time against
// names laid out in advance, without a copy.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace upstreamApi {

// The longest key the records know, "scheduled_departure_time".
constexpr size_t kMaxKey = 24;

// Folds key into out (room for kMaxKey bytes) for comparison with ASCII names: ASCII letters
// to lower case, the Kelvin sign to "k" and the long s to "s". Returns the folded length, or 0
// when the key cannot equal any name (longer than kMaxKey once folded, or holding a character
// that no ASCII name folds to).
size_t foldKey(std::string_view key, char* out);

// Whether a key holds a byte past ASCII.
bool hasHighByte(std::string_view key);

namespace keyWords {

// A key of 8 to 24 bytes is read as three words at offsets 0, min(8, n-8) and n-8, which may
// overlap but never reach past the key; one of 4 to 7 bytes as two half-words at 0 and n-4.
constexpr size_t kCount = 3;
constexpr uint64_t kHighBits = 0x8080808080808080ULL;

struct Words {
  uint64_t W0 = 0, W1 = 0, W2 = 0;

  bool operator==(const Words&) const = default;
};

// Lower-cases the ASCII letters of eight bytes at once; bytes past ASCII must not occur.
constexpr uint64_t lower(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  const uint64_t geA = w + ones * (0x80 - 'A');    // high bit set where byte >= 'A'
  const uint64_t gtZ = w + ones * (0x7F - 'Z');    // high bit set where byte > 'Z'
  const uint64_t upper = (geA ^ gtZ) & kHighBits;  // high bit set where 'A' <= byte <= 'Z'
  return w | (upper >> 2);                         // adds 0x20 to exactly those bytes
}

// size bytes of text from offset, as a load of that size would see them on this machine.
constexpr uint64_t bytesAt(std::string_view text, size_t offset, size_t size) {
  uint64_t w = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned shift = std::endian::native == std::endian::little
                               ? static_cast<unsigned>(8 * i)
                               : static_cast<unsigned>(8 * (size - 1 - i));
    w |= uint64_t{static_cast<unsigned char>(text[offset + i])} << shift;
  }
  return w;
}

// The words of a name (4 to 24 bytes), at compile time.
constexpr Words ofName(std::string_view t) {
  const size_t n = t.size();
  if (n < 8) return {bytesAt(t, 0, 4) | bytesAt(t, n - 4, 4) << 32, 0, 0};
  return {bytesAt(t, 0, 8), bytesAt(t, n < 16 ? n - 8 : 8, 8), bytesAt(t, n - 8, 8)};
}

// The same for a key of 4 to 24 bytes, with plain loads.
inline Words load(const char* p, size_t n) {
  if (n < 8) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return {uint64_t{a} | uint64_t{b} << 32, 0, 0};
  }
  uint64_t a, b, c;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + (n < 16 ? n - 8 : 8), 8);
  std::memcpy(&c, p + n - 8, 8);
  return {a, b, c};
}

}  // namespace keyWords

// The key names of one record, arranged for look-up by length: at most two names of a table
// share a length, so a key is compared with two names at most. Built at compile time; a name
// the layout cannot take (shorter than 4 or longer than kMaxKey bytes, or a third name of one
// length) fails the build.
template <size_t N>
struct KeyTable {
  static constexpr int kSlots = 2;
  struct Slot {
    int Index = -1;
    keyWords::Words Lower;
  };

  std::array<std::string_view, N> Names;
  std::array<std::array<Slot, kSlots>, kMaxKey + 1> ByLength{};
  size_t MinLength = kMaxKey;

  constexpr explicit KeyTable(std::array<std::string_view, N> names) : Names(names) {
    for (size_t i = 0; i < N; ++i) {
      const size_t n = Names[i].size();
      // A throw fails the table's constant initialisation.
      if (n < 4 || n > kMaxKey) throw "key names are 4 to 24 bytes";
      std::array<char, kMaxKey> lower{};
      for (size_t j = 0; j < n; ++j) {
        const char c = Names[i][j];
        lower[j] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      auto& slots = ByLength[n];
      const size_t k = slots[0].Index < 0 ? 0 : 1;
      if (slots[k].Index >= 0) throw "more than two key names of one length";
      slots[k].Index = static_cast<int>(i);
      slots[k].Lower = keyWords::ofName(std::string_view(lower.data(), n));
      if (n < MinLength) MinLength = n;
    }
  }

  // Index in Names of the name the key equals under case folding, or -1. An ASCII key can
  // only match a name of its own length; only a key holding bytes past ASCII needs folding.
  // Run for every key of every object: kept inline in each record's loop, which the compiler
  // does not do by itself for a function of a header (a call costs about 5% of the
  // instructions of a whole message).
  [[gnu::always_inline]] int lookup(std::string_view key) const {
    using namespace keyWords;
    const size_t n = key.size();
    if (n <= kMaxKey && ByLength[n][0].Index >= 0) {
      const Words w = load(key.data(), n);
      if (((w.W0 | w.W1 | w.W2) & kHighBits) == 0) {
        return find({lower(w.W0), lower(w.W1), lower(w.W2)}, n);
      }
    } else if (n <= MinLength || n > 3 * kMaxKey || !hasHighByte(key)) {
      // Folding only ever shortens a key (by at most two bytes a character), and only
      // characters past ASCII fold to ASCII letters.
      return -1;
    }
    char folded[kMaxKey];
    const size_t f = foldKey(key, folded);
    if (f == 0 || ByLength[f][0].Index < 0) return -1;
    return find(load(folded, f), f);  // already lower case
  }

 private:
  int find(keyWords::Words w, size_t n) const {
    for (const Slot& s : ByLength[n]) {
      if (s.Lower == w) return s.Index;  // an empty slot's Index is -1 too
    }
    return -1;
  }
};

}  // namespace upstreamApi
