// Accept-Encoding's gzip test with quality values, and the compressor's round trip.
#include "http/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace {

TEST(AcceptsGzip, QualityValuesDecide) {
  struct Case {
    const char* header;
    bool want;
  } cases[] = {
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate, br", true},
      {"br;q=1.0, gzip;q=0.8, *;q=0.1", true},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"identity", false},
      {"deflate, br", false},
      {"*", true},
      {"*;q=0", false},
      {"br, *;q=0.5", true},
      {"gzip;q=0, *", false},  // named refusal beats the wildcard
      {"*;q=0, gzip", true},
      {" gzip ; q=1 ", true},
      {"gzipped", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::acceptsGzip(c.header), c.want) << "'" << c.header << "'";
  }
}

std::string gunzip(const std::string& in) {
  // Window bits of 15 + 16 make zlib expect a gzip header and trailer, so a bare zlib or raw
  // deflate stream fails here.
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, 15 + 16), Z_OK);
  // One inflate call must produce everything, so data that shrank more than about twentyfold would
  // miss Z_STREAM_END. The extra 64 bytes leave room when the input is tiny.
  std::string out(in.size() * 20 + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  inflateEnd(&z);
  return out;
}

TEST(Gzip, RoundTripsAtEveryLevel) {
  std::string page;
  for (int i = 0; i < 500; ++i) {
    page += "<p class=\"plan\">Plan " + std::to_string(i) + " — цена ۵ 美元</p>\n";
  }
  for (int level : {1, 4, 9}) {
    const std::string packed = http::gzip(page, level);
    // The gzip header takes 10 bytes and the trailer 8; stopping here also keeps the two index
    // reads below in bounds.
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(packed[1]), 0x8b);
    EXPECT_LT(packed.size(), page.size() / 4) << "level " << level;
    EXPECT_EQ(gunzip(packed), page) << "level " << level;
  }
  EXPECT_EQ(gunzip(http::gzip("", 6)), "");
}

}  // namespace
