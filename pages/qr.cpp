// QR encoding (byte mode, level M, mask by the lowest penalty) and drawing of the packed
// modules as a small PNG.
#include "pages/qr.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <vector>

namespace pages {

namespace {

// ---------------------------------------------------------------- symbol tables (level M)

constexpr int kMaxVersion = 40;

// Error correction codewords per block and number of blocks, by version, for level M.
constexpr std::array<int, kMaxVersion + 1> kEccPerBlock = {
    0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr std::array<int, kMaxVersion + 1> kBlocks = {
    0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

// Modules left for data and error correction once the function patterns are drawn.
int rawDataModules(int version) {
  int result = (16 * version + 128) * version + 64;
  if (version >= 2) {
    const int align = version / 7 + 2;
    result -= (25 * align - 10) * align - 55;
    if (version >= 7) {
      result -= 36;
    }
  }
  return result;
}

int dataCodewords(int version) {
  return rawDataModules(version) / 8 - kEccPerBlock[version] * kBlocks[version];
}

// Centres of the alignment patterns along one axis.
std::vector<int> alignmentCentres(int version) {
  if (version == 1) {
    return {};
  }
  const int count = version / 7 + 2;
  const int step = (version * 8 + count * 3 + 5) / (count * 4 - 4) * 2;
  std::vector<int> out(static_cast<std::size_t>(count));
  out[0] = 6;
  for (int i = count - 1, pos = version * 4 + 10; i >= 1; --i, pos -= step) {
    out[static_cast<std::size_t>(i)] = pos;
  }
  return out;
}

// ---------------------------------------------------------------- Reed-Solomon over GF(256)

// Logarithms and powers of 2 in GF(256) modulo x^8 + x^4 + x^3 + x^2 + 1. Zero's
// logarithm is made large enough that every product with zero reads a zero power.
struct Gf {
  static constexpr int kLogZero = 512;
  std::array<std::uint8_t, 2 * kLogZero + 1> exp{};
  std::array<int, 256> log{};
  Gf() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x);
      exp[static_cast<std::size_t>(i + 255)] = static_cast<std::uint8_t>(x);
      log[static_cast<std::size_t>(x)] = i;
      x <<= 1;
      if (x & 0x100) {
        x ^= 0x11d;
      }
    }
    log[0] = kLogZero;
  }
  std::uint8_t mul(std::uint8_t a, std::uint8_t b) const {
    return exp[static_cast<std::size_t>(log[a] + log[b])];
  }
};

const Gf& gf() {
  static const Gf table;
  return table;
}

// The logarithms of the generator polynomial of `degree`,
// (x - 1)(x - 2)...(x - 2^(degree-1)), its leading 1 left out.
std::vector<int> rsDivisorLogs(int degree) {
  std::vector<std::uint8_t> result(static_cast<std::size_t>(degree), 0);
  result.back() = 1;
  std::uint8_t root = 1;
  for (int i = 0; i < degree; ++i) {
    for (std::size_t j = 0; j < result.size(); ++j) {
      result[j] = gf().mul(result[j], root);
      if (j + 1 < result.size()) {
        result[j] ^= result[j + 1];
      }
    }
    root = gf().mul(root, 0x02);
  }
  std::vector<int> logs;
  for (std::uint8_t c : result) {
    logs.push_back(gf().log[c]);
  }
  return logs;
}

// The error correction codewords of the `n` bytes at `data`, written to `out`, which
// must have room for n + degree bytes (the division runs in place there).
void rsRemainder(const std::uint8_t* data, std::size_t n, const std::vector<int>& divisorLogs,
                 std::uint8_t* out) {
  const Gf& g = gf();
  const std::size_t degree = divisorLogs.size();
  std::copy(data, data + n, out);
  std::fill(out + n, out + n + degree, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (out[i] == 0) {
      continue;
    }
    const int lf = g.log[out[i]];
    std::uint8_t* rest = out + i + 1;
    for (std::size_t k = 0; k < degree; ++k) {
      rest[k] ^= g.exp[static_cast<std::size_t>(divisorLogs[k] + lf)];
    }
  }
  std::copy(out + n, out + n + degree, out);
}

// ---------------------------------------------------------------- the module grid

// One row or column of modules, bit i for module i; 192 bits hold the largest side (177).
using Line = std::array<std::uint64_t, 3>;

bool bitAt(const Line& l, int i) { return (l[static_cast<std::size_t>(i >> 6)] >> (i & 63)) & 1; }

void setBit(Line& l, int i, bool v) {
  const std::uint64_t m = std::uint64_t{1} << (i & 63);
  auto& w = l[static_cast<std::size_t>(i >> 6)];
  w = v ? (w | m) : (w & ~m);
}

Line firstBits(int n) {  // bits 0 .. n-1
  Line l{};
  for (std::size_t w = 0; w < l.size(); ++w) {
    const int from = static_cast<int>(w) * 64;
    if (n >= from + 64) {
      l[w] = ~std::uint64_t{0};
    } else if (n > from) {
      l[w] = (std::uint64_t{1} << (n - from)) - 1;
    }
  }
  return l;
}

// The grid kept both as rows and as columns, so that both directions scan alike.
struct Grid {
  int size = 0;
  std::array<Line, kMaxModules> rows{};
  std::array<Line, kMaxModules> cols{};

  bool get(int x, int y) const { return bitAt(rows[static_cast<std::size_t>(y)], x); }
  void set(int x, int y, bool dark) {
    setBit(rows[static_cast<std::size_t>(y)], x, dark);
    setBit(cols[static_cast<std::size_t>(x)], y, dark);
  }
};

// Whether mask `k` flips the module at column x, row y.
bool maskFlips(int k, int x, int y) {
  switch (k) {
    case 0:
      return (x + y) % 2 == 0;
    case 1:
      return y % 2 == 0;
    case 2:
      return x % 3 == 0;
    case 3:
      return (x + y) % 3 == 0;
    case 4:
      return (x / 3 + y / 2) % 2 == 0;
    case 5:
      return x * y % 2 + x * y % 3 == 0;
    case 6:
      return (x * y % 2 + x * y % 3) % 2 == 0;
    default:
      return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

// Each mask repeats every 12 rows and every 12 columns: its bits along a row for
// y mod 12, and along a column for x mod 12.
struct MaskLines {
  std::array<std::array<Line, 12>, 8> row{};
  std::array<std::array<Line, 12>, 8> col{};
  MaskLines() {
    for (int k = 0; k < 8; ++k) {
      for (int r = 0; r < 12; ++r) {
        for (int i = 0; i < 192; ++i) {
          setBit(row[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)], i,
                 maskFlips(k, i, r));
          setBit(col[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)], i,
                 maskFlips(k, r, i));
        }
      }
    }
  }
};

const MaskLines& maskLines() {
  static const MaskLines lines;
  return lines;
}

// Calls put(x, y, dark) for the 15 format bits (level M and `mask`, BCH-protected,
// XOR-masked) at both their places, and for the dark module beside them.
template <class Put>
void forFormat(int n, int mask, Put put) {
  int rem = mask;  // level M's two bits are 00
  for (int i = 0; i < 10; ++i) {
    rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  }
  const int bits = (mask << 10 | rem) ^ 0x5412;
  auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  for (int i = 0; i <= 5; ++i) {
    put(8, i, bit(i));
  }
  put(8, 7, bit(6));
  put(8, 8, bit(7));
  put(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) {
    put(14 - i, 8, bit(i));
  }
  for (int i = 0; i < 8; ++i) {
    put(n - 1 - i, 8, bit(i));
  }
  for (int i = 8; i < 15; ++i) {
    put(8, n - 15 + i, bit(i));
  }
  put(8, n - 8, true);  // the dark module
}

void drawFormat(Grid& g, int mask) {
  forFormat(g.size, mask, [&g](int x, int y, bool dark) { g.set(x, y, dark); });
}

// Finder patterns, separators, timing, alignment, version information and the reserved
// format area; `function` marks every module they take.
void drawFunctionPatterns(Grid& g, Grid& function, int version) {
  const int n = g.size;
  auto put = [&](int x, int y, bool dark) {
    g.set(x, y, dark);
    function.set(x, y, true);
  };
  for (int i = 0; i < n; ++i) {
    put(6, i, i % 2 == 0);
    put(i, 6, i % 2 == 0);
  }
  for (auto [cx, cy] : {std::pair{3, 3}, std::pair{n - 4, 3}, std::pair{3, n - 4}}) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = cx + dx, y = cy + dy;
        if (x >= 0 && x < n && y >= 0 && y < n) {
          const int d = std::max(std::abs(dx), std::abs(dy));
          put(x, y, d != 2 && d != 4);
        }
      }
    }
  }
  const auto centres = alignmentCentres(version);
  const std::size_t last = centres.empty() ? 0 : centres.size() - 1;
  for (std::size_t i = 0; i < centres.size(); ++i) {
    for (std::size_t j = 0; j < centres.size(); ++j) {
      if ((i == 0 && j == 0) || (i == 0 && j == last) || (i == last && j == 0)) {
        continue;  // the corners hold finder patterns
      }
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          put(centres[i] + dx, centres[j] + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
        }
      }
    }
  }
  forFormat(n, 0, put);  // reserves the area; each mask draws its own bits
  if (version >= 7) {
    int rem = version;
    for (int i = 0; i < 12; ++i) {
      rem = (rem << 1) ^ ((rem >> 11) * 0x1f25);
    }
    const long bits = static_cast<long>(version) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
      const bool dark = ((bits >> i) & 1) != 0;
      const int a = n - 11 + i % 3, b = i / 3;
      put(a, b, dark);
      put(b, a, dark);
    }
  }
}

// The data codewords: mode, length, the bytes, terminator and padding.
std::vector<std::uint8_t> dataCodewordsOf(std::string_view text, int version) {
  const std::size_t capacity = static_cast<std::size_t>(dataCodewords(version));
  std::vector<std::uint8_t> out;
  out.reserve(capacity);
  std::uint32_t acc = 0;
  int held = 0;
  auto put = [&](std::uint32_t value, int bits) {
    acc = acc << bits | value;
    held += bits;
    while (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> held));
    }
  };
  put(0x4, 4);  // byte mode
  put(static_cast<std::uint32_t>(text.size()), version <= 9 ? 8 : 16);
  for (char c : text) {
    put(static_cast<unsigned char>(c), 8);
  }
  const std::size_t used = out.size() * 8 + static_cast<std::size_t>(held);
  put(0, static_cast<int>(std::min<std::size_t>(4, capacity * 8 - used)));  // terminator
  if (held > 0) {
    put(0, 8 - held);
  }
  for (std::uint8_t pad = 0xec; out.size() < capacity; pad ^= 0xec ^ 0x11) {
    out.push_back(pad);
  }
  return out;
}

// The data split into blocks, each followed by its error correction, interleaved.
std::vector<std::uint8_t> withErrorCorrection(const std::vector<std::uint8_t>& data, int version) {
  const int blocks = kBlocks[static_cast<std::size_t>(version)];
  const int eccLen = kEccPerBlock[static_cast<std::size_t>(version)];
  const int raw = rawDataModules(version) / 8;
  const int shortBlocks = blocks - raw % blocks;
  const int shortLen = raw / blocks;  // data and error correction of a short block
  const auto divisor = rsDivisorLogs(eccLen);

  std::vector<std::uint8_t> ecc(static_cast<std::size_t>(blocks * eccLen));
  std::vector<std::uint8_t> work(static_cast<std::size_t>(shortLen + 1));
  std::vector<std::size_t> starts;
  std::size_t at = 0;
  for (int b = 0; b < blocks; ++b) {
    const std::size_t len = static_cast<std::size_t>(shortLen - eccLen + (b < shortBlocks ? 0 : 1));
    starts.push_back(at);
    rsRemainder(data.data() + at, len, divisor, work.data());
    std::copy_n(work.begin(), eccLen, ecc.begin() + b * eccLen);
    at += len;
  }
  std::vector<std::uint8_t> out;
  out.reserve(static_cast<std::size_t>(raw));
  for (int i = 0; i <= shortLen - eccLen; ++i) {
    for (int b = 0; b < blocks; ++b) {
      if (i < shortLen - eccLen || b >= shortBlocks) {
        out.push_back(data[starts[static_cast<std::size_t>(b)] + static_cast<std::size_t>(i)]);
      }
    }
  }
  for (int i = 0; i < eccLen; ++i) {
    for (int b = 0; b < blocks; ++b) {
      out.push_back(ecc[static_cast<std::size_t>(b * eccLen + i)]);
    }
  }
  return out;
}

// The data modules of a version in the order the codewords' bits fill them: the
// two-column zigzag from the bottom right, skipping function modules.
using Placement = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

Placement placementOf(const Grid& function) {
  const int n = function.size;
  Placement order;
  order.reserve(static_cast<std::size_t>(n) * n);
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) {
      right = 5;  // the vertical timing pattern
    }
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < n; ++vert) {
      const int y = upward ? n - 1 - vert : vert;
      for (int x = right; x >= right - 1; --x) {
        if (!function.get(x, y)) {
          order.emplace_back(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
        }
      }
    }
  }
  return order;
}

// Puts the codewords' bits into the data modules; remainder modules stay light. The
// order is worked out once per version.
void placeCodewords(Grid& g, const Grid& function, int version,
                    const std::vector<std::uint8_t>& codewords) {
  static std::array<std::once_flag, kMaxVersion + 1> once;
  static std::array<Placement, kMaxVersion + 1> orders;
  const auto v = static_cast<std::size_t>(version);
  std::call_once(once[v], [&] { orders[v] = placementOf(function); });
  const Placement& order = orders[v];
  const std::size_t total = std::min(codewords.size() * 8, order.size());
  for (std::size_t i = 0; i < total; ++i) {
    if ((codewords[i >> 3] >> (7 - (i & 7))) & 1) {
      g.set(order[i].first, order[i].second, true);
    }
  }
}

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

}  // namespace

store::QrModules encodeQr(std::string_view text) {
  store::QrModules out;
  if (text.empty()) {
    return out;
  }
  int version = 1;
  while (version <= kMaxVersion && 4 + (version <= 9 ? 8 : 16) + 8 * text.size() >
                                       static_cast<std::size_t>(dataCodewords(version)) * 8) {
    ++version;
  }
  if (version > kMaxVersion) {
    return out;
  }
  const int n = version * 4 + 17;

  Grid base, function;
  base.size = function.size = n;
  drawFunctionPatterns(base, function, version);
  placeCodewords(base, function, version,
                 withErrorCorrection(dataCodewordsOf(text, version), version));

  // Each mask flips only data modules: the lines of the data area.
  const Line inside = firstBits(n);
  std::array<Line, kMaxModules> dataRows{}, dataCols{};
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    for (std::size_t w = 0; w < inside.size(); ++w) {
      dataRows[i][w] = ~function.rows[i][w] & inside[w];
      dataCols[i][w] = ~function.cols[i][w] & inside[w];
    }
  }
  auto masked = [&](int k, Grid& g) {
    const auto& lines = maskLines();
    g.size = n;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const auto& rowMask = lines.row[static_cast<std::size_t>(k)][i % 12];
      const auto& colMask = lines.col[static_cast<std::size_t>(k)][i % 12];
      for (std::size_t w = 0; w < inside.size(); ++w) {
        g.rows[i][w] = base.rows[i][w] ^ (rowMask[w] & dataRows[i][w]);
        g.cols[i][w] = base.cols[i][w] ^ (colMask[w] & dataCols[i][w]);
      }
    }
    drawFormat(g, k);
  };
  Grid trial;
  int best = 0, bestPenalty = 0;
  for (int k = 0; k < 8; ++k) {
    masked(k, trial);
    const int penalty = penaltyOf(trial);
    if (k == 0 || penalty < bestPenalty) {
      best = k;
      bestPenalty = penalty;
    }
  }
  masked(best, trial);

  // Rows hold module x at bit x; the packed form is row after row, first module in
  // the most significant bit. Eight modules at a time, reversed into that order.
  static const std::array<std::uint8_t, 256> reversed = [] {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
      for (int k = 0; k < 8; ++k) {
        t[static_cast<std::size_t>(b)] |= static_cast<std::uint8_t>(((b >> k) & 1) << (7 - k));
      }
    }
    return t;
  }();
  out.size = n;
  out.bits.assign((static_cast<std::size_t>(n) * n + 7) / 8 + 1, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.bits.data());
  for (int y = 0; y < n; ++y) {
    const Line& row = trial.rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < n; x += 8) {
      const auto eight =
          static_cast<unsigned>((row[static_cast<std::size_t>(x >> 6)] >> (x & 63)) & 0xff);
      const unsigned msbFirst = reversed[eight] & (0xff00u >> std::min(8, n - x));
      const std::size_t at = static_cast<std::size_t>(y) * n + x;
      bytes[at / 8] |= static_cast<std::uint8_t>(msbFirst >> (at % 8));
      bytes[at / 8 + 1] |= static_cast<std::uint8_t>(msbFirst << (8 - at % 8));
    }
  }
  out.bits.pop_back();  // the spare byte the last row's straddling write may touch
  return out;
}

namespace {

// CRC-32 as PNG chunks use it (ISO 3309, reflected, polynomial 0xedb88320), four bytes
// per step with four tables.
std::uint32_t crc32(const unsigned char* data, std::size_t n) {
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      }
      t[0][i] = c;
    }
    for (std::size_t k = 1; k < 4; ++k) {
      for (std::size_t i = 0; i < 256; ++i) {
        t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
      }
    }
    return t;
  }();
  std::uint32_t crc = ~std::uint32_t{0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    crc ^= static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
           static_cast<std::uint32_t>(data[i + 2]) << 16 |
           static_cast<std::uint32_t>(data[i + 3]) << 24;
    crc = tables[3][crc & 0xff] ^ tables[2][(crc >> 8) & 0xff] ^ tables[1][(crc >> 16) & 0xff] ^
          tables[0][crc >> 24];
  }
  for (; i < n; ++i) {
    crc = tables[0][(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

void putBig32(unsigned char* at, std::uint32_t v) {
  at[0] = static_cast<unsigned char>(v >> 24);
  at[1] = static_cast<unsigned char>(v >> 16);
  at[2] = static_cast<unsigned char>(v >> 8);
  at[3] = static_cast<unsigned char>(v);
}

std::string base64(const unsigned char* in, std::size_t n) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((n + 2) / 3 * 4, '=');
  std::size_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out[o++] = kDigits[v >> 18];
    out[o++] = kDigits[(v >> 12) & 63];
    out[o++] = kDigits[(v >> 6) & 63];
    out[o++] = kDigits[v & 63];
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const std::uint32_t v = in[i] << 16 | (two ? in[i + 1] << 8 : 0);
    out[o++] = kDigits[v >> 18];
    out[o++] = kDigits[(v >> 12) & 63];
    if (two) {
      out[o] = kDigits[(v >> 6) & 63];
    }
  }
  return out;
}

}  // namespace

const store::QrModules& qrOf(const store::Purchase& p) {
  std::call_once(p.qrOnce, [&p] { p.qr = encodeQr(p.ConfigRaw); });
  return p.qr;
}

std::string qrPng(const store::QrModules& qr) {
  if (qr.size <= 0 || qr.size > kMaxModules ||
      qr.bits.size() * 8 < static_cast<std::size_t>(qr.size) * qr.size) {
    return {};
  }
  const int n = qr.size;
  const std::size_t side = static_cast<std::size_t>(n + 2 * kQuietZone);
  const std::size_t stride = 1 + (side + 7) / 8;  // filter byte, then one bit per pixel
  const std::size_t rawSize = stride * side;      // at most 4,440 bytes: one stored block
  static_assert((1 + (kMaxModules + 2 * kQuietZone + 7) / 8) * (kMaxModules + 2 * kQuietZone) <=
                65535);

  // The whole file: signature; IHDR; IDAT holding a zlib stream of one stored
  // (uncompressed) deflate block, the modules being close to random; IEND.
  constexpr std::size_t kIhdr = 8, kIdat = kIhdr + 25;
  const std::size_t zSize = 2 + 5 + rawSize + 4;
  const std::size_t kIend = kIdat + 12 + zSize;
  std::vector<unsigned char> png(kIend + 12);
  std::copy_n("\x89PNG\r\n\x1a\n", 8, png.begin());

  putBig32(&png[kIhdr], 13);
  std::copy_n("IHDR", 4, &png[kIhdr + 4]);
  putBig32(&png[kIhdr + 8], static_cast<std::uint32_t>(side));
  putBig32(&png[kIhdr + 12], static_cast<std::uint32_t>(side));
  png[kIhdr + 16] = 1;  // bit depth 1, greyscale; deflate, adaptive filters, no interlace
  putBig32(&png[kIhdr + 21], crc32(&png[kIhdr + 4], 17));

  putBig32(&png[kIdat], static_cast<std::uint32_t>(zSize));
  std::copy_n("IDAT", 4, &png[kIdat + 4]);
  unsigned char* z = &png[kIdat + 8];
  z[0] = 0x78;
  z[1] = 0x01;
  z[2] = 1;  // the last block, stored
  z[3] = static_cast<unsigned char>(rawSize & 0xff);
  z[4] = static_cast<unsigned char>(rawSize >> 8);
  z[5] = static_cast<unsigned char>(~rawSize & 0xff);
  z[6] = static_cast<unsigned char>((~rawSize >> 8) & 0xff);
  unsigned char* raw = z + 7;

  // Pixels: 1 is white, 0 black; rows start with a filter byte (none) and the quiet zone.
  // Pixel byte j of a module row shows modules 8j - 4 .. 8j + 3, read eight at a time
  // from the packed bits (copied with a spare zero byte so a read may run one over).
  std::vector<unsigned char> bits(qr.bits.size() + 1, 0);
  std::copy(qr.bits.begin(), qr.bits.end(), bits.begin());
  auto eight = [&bits](std::size_t at) -> unsigned {
    const unsigned pair = static_cast<unsigned>(bits[at / 8]) << 8 | bits[at / 8 + 1];
    return (pair >> (8 - at % 8)) & 0xff;
  };
  std::fill(raw, raw + rawSize, 0xff);
  for (std::size_t y = 0; y < side; ++y) {
    unsigned char* row = raw + y * stride;
    row[0] = 0;
    const auto my = static_cast<long>(y) - kQuietZone;
    if (my < 0 || my >= n) {
      continue;
    }
    const std::size_t rowStart = static_cast<std::size_t>(my) * static_cast<std::size_t>(n);
    for (std::size_t j = 0; j + 1 < stride; ++j) {
      const long first =
          static_cast<long>(8 * j) - kQuietZone;  // module at this byte's first pixel
      if (first >= n) {
        break;
      }
      unsigned dark = first < 0 ? eight(rowStart) >> -first : eight(rowStart + first);
      const long past = first + 8 - n;  // pixels beyond the last module
      if (past > 0) {
        dark &= (0xffu << past) & 0xff;
      }
      row[1 + j] = static_cast<unsigned char>(~dark);
    }
  }
  // Adler-32 of the rows; short enough for the sums to be reduced once at the end.
  std::uint32_t a = 1, b = 0;
  for (std::size_t i = 0; i < rawSize; ++i) {
    a += raw[i];
    b += a;
  }
  putBig32(raw + rawSize, (b % 65521) << 16 | (a % 65521));
  putBig32(&png[kIdat + 8 + zSize], crc32(&png[kIdat + 4], 4 + zSize));

  std::copy_n("\0\0\0\0IEND\xae\x42\x60\x82", 12, &png[kIend]);
  return base64(png.data(), png.size());
}

}  // namespace pages
