// The QR mask penalty, scanned 64 lines at a time over the packed module lines.
#include "pages/qr_penalty.h"

#include <bit>
#include <cstdlib>

namespace pages::qrcode {

namespace {

// Bits set in a word, without relying on a popcount instruction.
int bitCount(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555u);
  v = (v & 0x3333333333333333u) + ((v >> 2) & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<int>((v * 0x0101010101010101u) >> 56);
}

// How many modules from `from` on, one step `dir` at a time, have the colour `dark`;
// `kOutside` when a light run reaches the edge (beyond it everything is light).
constexpr int kOutside = 1 << 20;
int runFrom(const Line& l, int n, int from, int dir, bool dark) {
  int len = 0;
  for (int i = from; i >= 0 && i < n; i += dir, ++len) {
    if (bitAt(l, i) != dark) {
      return len;
    }
  }
  return dark ? len : kOutside;
}

// The finder-like patterns dark:light:dark:light:dark = u:u:3u:u:u around the dark run
// [s, s + 3u) of one line: each counts once per side that has 4u light modules,
// the other side having at least u.
int widePatterns(const Line& l, int n, int s, int u) {
  const int e = s + 3 * u;
  if (runFrom(l, n, s - 1, -1, false) != u || runFrom(l, n, s - u - 1, -1, true) < u ||
      runFrom(l, n, e, 1, false) != u || runFrom(l, n, e + u, 1, true) < u) {
    return 0;
  }
  // Exactly u dark before and after: the next module out is light (or the edge).
  if ((s - 2 * u - 1 >= 0 && bitAt(l, s - 2 * u - 1)) || (e + 2 * u < n && bitAt(l, e + 2 * u))) {
    return 0;
  }
  const int before = runFrom(l, n, s - 2 * u - 1, -1, false);
  const int after = runFrom(l, n, e + 2 * u, 1, false);
  return (before >= 4 * u && after >= u) + (after >= 4 * u && before >= u);
}

// Modules [from, to) relative to `a`, every one light (or dark), for each of 64 lines.
template <int From, int To>
std::uint64_t allLight(const std::uint64_t* a) {
  std::uint64_t any = 0;
  for (int k = From; k < To; ++k) {
    any |= a[k];
  }
  return ~any;
}
template <int From, int To>
std::uint64_t allDark(const std::uint64_t* a) {
  std::uint64_t all = ~std::uint64_t{0};
  for (int k = From; k < To; ++k) {
    all &= a[k];
  }
  return all;
}

// N3 for 64 lines at once: dark, light, dark, light, dark runs of U, U, 3U, U, U modules
// whose middle run starts at a[0] (`run`: the lines dark from a[0] to a[3U - 1], light
// at a[-1]); each scores once per side with 4U light modules beyond it, the other side
// having at least U.
template <int U>
int finderLike(const std::uint64_t* a, std::uint64_t run) {
  std::uint64_t core = run & ~a[3 * U] & allLight<-U, 0>(a) & allLight<3 * U, 4 * U>(a);
  if (core == 0) {
    return 0;
  }
  core &=
      a[-U - 1] & allDark<-2 * U, -U>(a) & ~a[-2 * U - 1] & allDark<4 * U, 5 * U>(a) & ~a[5 * U];
  if (core == 0) {
    return 0;
  }
  const std::uint64_t wideBefore = allLight<-6 * U, -2 * U>(a);
  const std::uint64_t nearBefore = allLight<-3 * U, -2 * U>(a);
  const std::uint64_t wideAfter = allLight<5 * U, 9 * U>(a);
  const std::uint64_t nearAfter = allLight<5 * U, 6 * U>(a);
  return 40 * (bitCount(core & wideBefore & nearAfter) + bitCount(core & wideAfter & nearBefore));
}

// Runs of five or more equal modules (N1) and finder-like patterns with four light
// modules on either side (N3) along every line of one direction; outside the symbol is
// light. `across[i]` holds module i of every line (bit j for line j), so that 64 lines
// are scanned at once; `along[j]` is line j itself.
int runPenalties(const std::array<Line, kMaxModules>& across,
                 const std::array<Line, kMaxModules>& along, int n) {
  // Light padding around the modules, as far as a pattern of width 2 reaches.
  constexpr int kBefore = 12, kAfter = 18;
  int penalty = 0;
  for (int w = 0; w * 64 < n; ++w) {
    const std::size_t ws = static_cast<std::size_t>(w);
    const std::uint64_t lines = firstBits(n)[ws];
    std::array<std::uint64_t, kBefore + kMaxModules + kAfter> v{};  // v[kBefore + i]: module i
    for (int i = 0; i < n; ++i) {
      v[static_cast<std::size_t>(kBefore + i)] = across[static_cast<std::size_t>(i)][ws];
    }
    // N1: a run of length L >= 5 scores L - 2: one for each of its L - 4 windows of five
    // equal modules, and two more at its first window.
    std::array<std::uint64_t, kMaxModules> same{};  // module i equals module i + 1
    for (int i = 0; i + 1 < n; ++i) {
      const auto* a = &v[static_cast<std::size_t>(kBefore + i)];
      same[static_cast<std::size_t>(i)] = ~(a[0] ^ a[1]) & lines;
    }
    std::uint64_t previous = 0;
    for (int i = 0; i + 4 < n; ++i) {
      const auto* e = &same[static_cast<std::size_t>(i)];
      const std::uint64_t five = e[0] & e[1] & e[2] & e[3];
      penalty += bitCount(five) + 2 * bitCount(five & ~previous);
      previous = five;
    }
    // N3 by the width u of its modules, the middle dark run starting at module i.
    for (int i = 0; i + 2 < n; ++i) {
      const auto* a = &v[static_cast<std::size_t>(kBefore + i)];
      const std::uint64_t run3 = ~a[-1] & a[0] & a[1] & a[2];  // a dark run of 3 or more
      if (run3 == 0) {
        continue;
      }
      penalty += finderLike<1>(a, run3);
      const std::uint64_t run6 = run3 & a[3] & a[4] & a[5];
      if (run6 == 0) {
        continue;
      }
      penalty += finderLike<2>(a, run6);
      // Wider still needs a dark run of 9 or more: rare, so checked line by line.
      for (std::uint64_t wide = run6 & a[6] & a[7] & a[8]; wide != 0; wide &= wide - 1) {
        const auto& line = along[static_cast<std::size_t>(w * 64 + std::countr_zero(wide))];
        const int len = runFrom(line, n, i, 1, true);
        if (len % 3 == 0) {
          penalty += 40 * widePatterns(line, n, i, len / 3);
        }
      }
    }
  }
  return penalty;
}

}  // namespace

int penaltyOf(const Grid& g) {
  const int n = g.size;
  int penalty = runPenalties(g.cols, g.rows, n) + runPenalties(g.rows, g.cols, n);
  // N2: 2x2 blocks of one colour, by their top left module; N4: the share of dark.
  const Line inside = firstBits(n - 1);
  int dark = 0;
  for (int y = 0; y < n; ++y) {
    const Line& r = g.rows[static_cast<std::size_t>(y)];
    for (std::size_t w = 0; w * 64 < static_cast<std::size_t>(n); ++w) {
      dark += bitCount(r[w]);
      if (y + 1 == n) {
        continue;
      }
      const Line& below = g.rows[static_cast<std::size_t>(y + 1)];
      const std::uint64_t next = w + 1 < r.size() ? r[w + 1] : 0;
      const std::uint64_t nextBelow = w + 1 < r.size() ? below[w + 1] : 0;
      const std::uint64_t right = r[w] >> 1 | next << 63;  // module x + 1
      const std::uint64_t rightBelow = below[w] >> 1 | nextBelow << 63;
      const std::uint64_t block = ~(r[w] ^ below[w]) & ~(r[w] ^ right) & ~(r[w] ^ rightBelow);
      penalty += 3 * bitCount(block & inside[w]);
    }
  }
  const long total = static_cast<long>(n) * n;
  const long k = (std::labs(dark * 20L - total * 10L) + total - 1) / total - 1;
  return penalty + static_cast<int>(k) * 10;
}

}  // namespace pages::qrcode
