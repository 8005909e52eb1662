// The QR encoder against an independent one, module for module, at every version's edges.
#include "pages/qr.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <qrcodegen.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The most bytes each version holds at error correction level M (byte mode).
constexpr std::array<int, 41> kCapacity = {
    0,    14,   26,   42,   62,   84,   106,  122,  152,  180,  213,  251,  287,  331,
    362,  412,  450,  504,  560,  624,  666,  711,  779,  857,  911,  997,  1059, 1125,
    1190, 1264, 1370, 1452, 1538, 1628, 1722, 1809, 1911, 1989, 2099, 2213, 2331};

bool dark(const store::QrModules& qr, int x, int y) {
  const std::size_t i = static_cast<std::size_t>(y) * qr.size + x;
  return (static_cast<unsigned char>(qr.bits[i / 8]) >> (7 - i % 8)) & 1;
}

// Modules of `text` where ours and the reference differ; -1 when the sizes differ.
int differences(const std::string& text, const store::QrModules& ours) {
  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  const auto ref = qrcodegen::QrCode::encodeSegments(
      {qrcodegen::QrSegment::makeBytes(bytes)}, qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
  if (ref.getSize() != ours.size) {
    return -1;
  }
  int wrong = 0;
  for (int y = 0; y < ours.size; ++y) {
    for (int x = 0; x < ours.size; ++x) {
      wrong += dark(ours, x, y) != ref.getModule(x, y);
    }
  }
  return wrong;
}

// Each version filled exactly and overfilled by one byte, with printable text and with
// arbitrary bytes: version choice, padding, block split, error correction, placement,
// version information and the mask chosen by its penalty all have to agree.
TEST(QrEncoder, MatchesAnIndependentEncoderAtEveryVersionsEdges) {
  std::mt19937 random(16);
  for (int version = 1; version <= 40; ++version) {
    for (int extra : {0, 1}) {
      const std::size_t length = static_cast<std::size_t>(kCapacity[version] + extra);
      if (length > static_cast<std::size_t>(kCapacity[40])) {
        continue;
      }
      const bool printable = (version + extra) % 2 == 0;
      std::string text(length, ' ');
      for (char& c : text) {
        c = static_cast<char>(printable ? 32 + random() % 95 : random() % 256);
      }
      const auto ours = pages::encodeQr(text);
      EXPECT_EQ(ours.size, 17 + 4 * (version + extra)) << length << " bytes";
      EXPECT_EQ(ours.bits.size(), (static_cast<std::size_t>(ours.size) * ours.size + 7) / 8);
      EXPECT_EQ(differences(text, ours), 0) << length << " bytes";
    }
  }
}

// `unit` repeated to `length` bytes.
std::string repeated(std::string_view unit, std::size_t length) {
  std::string text;
  while (text.size() < length) {
    text += unit;
  }
  text.resize(length);
  return text;
}

// Texts whose modules are far from random give the penalty rules their odd cases: long
// runs, wide finder-like patterns, lopsided dark shares.
TEST(QrEncoder, MatchesAnIndependentEncoderOnRegularTexts) {
  const std::string config =
      "[Interface]\nPrivateKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\n"
      "Address = 10.66.0.2/32\nDNS = 1.1.1.1\n\n[Peer]\nPublicKey = "
      "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\nAllowedIPs = 0.0.0.0/0, ::/0\n"
      "Endpoint = vpn.example.net:51820\nPersistentKeepalive = 25\n";
  const std::vector<std::string> texts = {
      "x", config, std::string(100, '\0'), std::string(100, '\xff'), std::string(300, 'U'),
      std::string(700, '\x0f'), std::string(1500, '\xaa'), std::string(2331, '3'),
      // Texts whose mask is decided by one rule (found by trying encoders without it):
      repeated("\xc4\x02", 61),  // the dark share
      repeated("\xa2>>", 41),    // a 1:1:3:1:1 pattern two modules wide
      repeated("\xc1>", 200),    // four modules wide
  };
  for (const auto& text : texts) {
    const auto ours = pages::encodeQr(text);
    ASSERT_GT(ours.size, 0) << text.size() << " bytes";
    EXPECT_EQ(differences(text, ours), 0) << text.size() << " bytes of " << int(text[0]);
  }
}

TEST(QrEncoder, NothingForEmptyOrTooLongText) {
  EXPECT_EQ(pages::encodeQr("").size, 0);
  EXPECT_EQ(pages::encodeQr(std::string(2332, 'a')).size, 0);
  EXPECT_TRUE(pages::encodeQr(std::string(2332, 'a')).bits.empty());
}

}  // namespace
