// QR codewords: the level M tables, the byte-mode bit stream and Reed-Solomon over GF(256).
#include "pages/qr_codewords.h"

#include <algorithm>
#include <array>

namespace pages::qrcode {

namespace {

// Error correction codewords per block and number of blocks, by version, for level M.
constexpr std::array<int, kMaxVersion + 1> kEccPerBlock = {
    0,  10, 16, 26, 18, 24, 16, 18, 22, 22, 26, 30, 22, 22, 24, 24, 28, 28, 26, 26, 26,
    26, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28, 28};
constexpr std::array<int, kMaxVersion + 1> kBlocks = {
    0,  1,  1,  1,  2,  2,  4,  4,  4,  5,  5,  5,  8,  9,  9,  10, 10, 11, 13, 14, 16,
    17, 17, 18, 20, 21, 23, 25, 26, 28, 29, 31, 33, 35, 37, 38, 40, 43, 45, 47, 49};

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

}  // namespace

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

}  // namespace pages::qrcode
