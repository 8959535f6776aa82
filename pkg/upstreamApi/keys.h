// Finds which of one record's key names a message key is, without regard to letter case.
//
// Keys are compared with the names by simple Unicode case folding. The names are ASCII, and
// the only characters past ASCII whose folding is an ASCII letter are the Kelvin sign (U+212A,
// "k") and the long s (U+017F, "s"), so a key holding any other byte past ASCII matches no
// name. Messages carry far more keys than the records read, and every key of every object is
// looked up, so the common case (an ASCII key) is compared eight bytes at a time against
// names laid out in advance, without a copy.
//
// A table takes names of any length and any number of names of one length: its layout (how
// many words a name is compared in, how many names share a length) is sized by its own names
// when it is built, at compile time:
//
//   constexpr auto kKeys = MakeKeyTable<kNames>();  // kNames: std::array<std::string_view, N>
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace upstreamApi {

// Folds key into out (room for `room` bytes) for comparison with ASCII names: ASCII letters
// to lower case, the Kelvin sign to "k" and the long s to "s". Returns the folded length, or 0
// when the key cannot equal any name (longer than room once folded, or holding a character
// that no ASCII name folds to).
size_t foldKey(std::string_view key, char* out, size_t room);

// Whether a key holds a byte past ASCII.
bool hasHighByte(std::string_view key);

namespace keyWords {

// The loops over a text's words and a length's slots (#pragma GCC unroll) run a few times for
// every key, and are unrolled, which GCC does not do by itself at -O2 here: rolled, they cost
// about 5% more instructions a message.
//
// A text of n bytes is read as K words. From 8 bytes on, word i is the eight bytes at
// min(8i, n-8): the words may overlap but never reach past the text, and K words cover up to
// 8K bytes. A text of 4 to 7 bytes is two half-words at 0 and n-4 in the first word, and a
// shorter one its bytes; the other words are 0 then.
template <size_t K>
using Words = std::array<uint64_t, K>;

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The words needed for texts of up to n bytes.
constexpr size_t wordsFor(size_t n) { return n <= 8 ? 1 : (n + 7) / 8; }

template <size_t K>
constexpr bool same(const Words<K>& a, const Words<K>& b) {
#pragma GCC unroll 8
  for (size_t i = 0; i < K; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Lower-cases the ASCII letters of eight bytes at once; bytes past ASCII must not occur.
constexpr uint64_t lower(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  const uint64_t geA = w + ones * (0x80 - 'A');    // high bit set where byte >= 'A'
  const uint64_t gtZ = w + ones * (0x7F - 'Z');    // high bit set where byte > 'Z'
  const uint64_t upper = (geA ^ gtZ) & kHighBits;  // high bit set where 'A' <= byte <= 'Z'
  return w | (upper >> 2);                         // adds 0x20 to exactly those bytes
}

// size bytes of text from offset, as a load of that size would see them on this machine.
constexpr uint64_t bytesAt(const char* text, size_t offset, size_t size) {
  uint64_t w = 0;
  for (size_t i = 0; i < size; ++i) {
    const unsigned shift = std::endian::native == std::endian::little
                               ? static_cast<unsigned>(8 * i)
                               : static_cast<unsigned>(8 * (size - 1 - i));
    w |= uint64_t{static_cast<unsigned char>(text[offset + i])} << shift;
  }
  return w;
}

// The words of a name, at compile time.
template <size_t K>
constexpr Words<K> ofName(std::string_view t) {
  const size_t n = t.size();
  Words<K> w{};
  if (n < 4) {
    w[0] = bytesAt(t.data(), 0, n);
  } else if (n < 8) {
    w[0] = bytesAt(t.data(), 0, 4) | bytesAt(t.data(), n - 4, 4) << 32;
  } else {
    for (size_t i = 0; i < K; ++i) w[i] = bytesAt(t.data(), std::min(8 * i, n - 8), 8);
  }
  return w;
}

// The same for a key of at most 8K bytes, with plain loads.
template <size_t K>
inline Words<K> load(const char* p, size_t n) {
  Words<K> w;
  if (n < 8) {
    w = {};
    if (n < 4) {
      w[0] = bytesAt(p, 0, n);  // only a table with so short a name comes here
    } else {
      uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w[0] = uint64_t{a} | uint64_t{b} << 32;
    }
    return w;
  }
// The last word is always at n-8, as n is at most 8K.
#pragma GCC unroll 8
  for (size_t i = 0; i + 1 < K; ++i) std::memcpy(&w[i], p + std::min(8 * i, n - 8), 8);
  std::memcpy(&w[K - 1], p + n - 8, 8);
  return w;
}

}  // namespace keyWords

// The key names of one record, arranged for look-up by length: a key is compared only with
// the names of its own length, at most Slots of them. MaxLength is the longest name's length.
// Build one with MakeKeyTable, which sizes both from the names.
template <size_t N, size_t MaxLength, size_t Slots>
struct KeyTable {
  static constexpr size_t kWords = keyWords::wordsFor(MaxLength);
  using Words = keyWords::Words<kWords>;
  struct Slot {
    int Index = -1;
    Words Lower{};
  };

  std::array<std::string_view, N> Names;
  std::array<std::array<Slot, Slots>, MaxLength + 1> ByLength{};
  size_t MinLength = MaxLength;

  constexpr explicit KeyTable(std::array<std::string_view, N> names) : Names(names) {
    for (size_t i = 0; i < N; ++i) {
      const size_t n = Names[i].size();
      std::array<char, MaxLength + 1> lower{};
      for (size_t j = 0; j < n; ++j) {
        const char c = Names[i][j];
        lower[j] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
      }
      auto& slots = ByLength[n];
      size_t k = 0;
      while (slots[k].Index >= 0) ++k;  // MakeKeyTable leaves room for every name
      slots[k].Index = static_cast<int>(i);
      slots[k].Lower = keyWords::ofName<kWords>(std::string_view(lower.data(), n));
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
    if (n <= MaxLength && ByLength[n][0].Index >= 0) {
      const Words w = load<kWords>(key.data(), n);
      uint64_t high = 0;
#pragma GCC unroll 8
      for (uint64_t word : w) high |= word;
      if ((high & kHighBits) == 0) {
        Words lowered;
#pragma GCC unroll 8
        for (size_t i = 0; i < kWords; ++i) lowered[i] = lower(w[i]);
        return find(lowered, n);
      }
    } else if (n <= MinLength || n > 3 * MaxLength || !hasHighByte(key)) {
      // Folding only ever shortens a key (by at most two bytes a character), and only
      // characters past ASCII fold to ASCII letters.
      return -1;
    }
    char folded[8 * kWords];  // room for every load of a name's length
    const size_t f = foldKey(key, folded, MaxLength);
    if (f == 0 || ByLength[f][0].Index < 0) return -1;
    return find(load<kWords>(folded, f), f);  // already lower case
  }

 private:
  int find(Words w, size_t n) const {
#pragma GCC unroll 8
    for (const Slot& s : ByLength[n]) {
      if (keyWords::same(s.Lower, w)) return s.Index;  // an empty slot's Index is -1 too
    }
    return -1;
  }
};

namespace keyWords {

template <size_t N>
constexpr size_t longest(const std::array<std::string_view, N>& names) {
  size_t most = 0;
  for (std::string_view name : names) most = std::max(most, name.size());
  return most;
}

// The most names that share one length.
template <size_t N>
constexpr size_t mostOfOneLength(const std::array<std::string_view, N>& names) {
  size_t most = 1;
  for (std::string_view a : names) {
    size_t same = 0;
    for (std::string_view b : names) same += a.size() == b.size() ? 1 : 0;
    most = std::max(most, same);
  }
  return most;
}

}  // namespace keyWords

// The table of the names in Names, a constexpr std::array<std::string_view, N> of static
// storage.
template <const auto& Names>
consteval auto MakeKeyTable() {
  using namespace keyWords;
  return KeyTable<Names.size(), longest(Names), mostOfOneLength(Names)>(Names);
}

}  // namespace upstreamApi
