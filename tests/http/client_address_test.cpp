// The client-address rule: the peer, or the last untrusted hop behind trusted proxies.
#include "http/client_address.h"

#include <gtest/gtest.h>

#include "http/cross_site.h"

namespace {

TEST(ClientAddress, PeerOrLastUntrustedHop) {
  struct Case {
    std::string trusted, peer;
    std::vector<std::string> xff;
    std::string want;
  } cases[] = {
      // No proxies trusted: the header is never read.
      {"", "192.0.2.7", {"203.0.113.9"}, "192.0.2.7"},
      {"", "::ffff:192.0.2.7", {}, "192.0.2.7"},
      {"", "2001:DB8:0:0::1", {}, "2001:db8::1"},
      // A peer that is not trusted: its own address, whatever it forwards.
      {"127.0.0.1", "192.0.2.7", {"203.0.113.9"}, "192.0.2.7"},
      // A trusted peer: the last hop that is not trusted.
      {"127.0.0.1", "127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1", "::ffff:127.0.0.1", {"203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1", "127.0.0.1", {"198.51.100.1, 203.0.113.9"}, "203.0.113.9"},
      {"127.0.0.1, 10.0.0.0/8",
       "127.0.0.1",
       {"198.51.100.1, 203.0.113.9, 10.1.2.3"},
       "203.0.113.9"},
      {"127.0.0.1 10.0.0.0/8",
       "127.0.0.1",
       {"198.51.100.1", "203.0.113.9,10.1.2.3"},
       "203.0.113.9"},
      // A client cannot hide behind a hop it wrote itself: it is read from the right.
      {"127.0.0.1", "127.0.0.1", {"127.0.0.1, 203.0.113.9"}, "203.0.113.9"},
      // Every hop trusted: the first one.
      {"10.0.0.0/8", "10.0.0.1", {"10.9.9.9, 10.0.0.2"}, "10.9.9.9"},
      // No header: the proxy itself.
      {"127.0.0.1", "127.0.0.1", {}, "127.0.0.1"},
      // A hop that is no address: the trusted hop that passed it on.
      {"127.0.0.1", "127.0.0.1", {"203.0.113.9, garbage"}, "127.0.0.1"},
      {"127.0.0.1, 10.0.0.0/8", "127.0.0.1", {"unknown, 10.0.0.5"}, "10.0.0.5"},
      {"127.0.0.1", "127.0.0.1", {""}, "127.0.0.1"},
      // IPv6 blocks and forms.
      {"fd00::/8", "fd12::1", {"2001:db8::AB"}, "2001:db8::ab"},
      {"fd00::/8", "fe80::1", {"2001:db8::1"}, "fe80::1"},
      {"192.168.0.0/23", "192.168.1.200", {"198.51.100.4"}, "198.51.100.4"},
      {"192.168.0.0/23", "192.168.2.1", {"198.51.100.4"}, "192.168.2.1"},
      {"0.0.0.0/0", "192.0.2.1", {"198.51.100.4"}, "198.51.100.4"},
  };
  for (const auto& c : cases) {
    auto trusted = http::TrustedProxies::parse(c.trusted);
    ASSERT_TRUE(trusted) << c.trusted;
    http::Headers h;
    for (const auto& line : c.xff) {
      h.add("X-Forwarded-For", line);
    }
    EXPECT_EQ(http::clientAddress(c.peer, h, *trusted), c.want)
        << c.trusted << " | " << c.peer << " | " << (c.xff.empty() ? "" : c.xff[0]);
  }
}

TEST(ClientAddress, TrustedListsThatAreNotAddressesAreRefused) {
  for (std::string bad : {"localhost", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/x",
                          "1.2.3.4/8/8", "300.1.1.1"}) {
    auto parsed = http::TrustedProxies::parse(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_NE(parsed.error().find(bad), std::string::npos) << parsed.error();
  }
  EXPECT_TRUE(http::TrustedProxies::parse("  ")->empty());
}

TEST(CrossSite, SecFetchSiteAndOriginAgainstHost) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool cross;
  } cases[] = {
      {{{"Host", "shop.test"}}, false},
      {{}, false},
      {{{"Host", "shop.test"}, {"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Host", "shop.test"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {{{"Host", "shop.test"}, {"Sec-Fetch-Site", "none"}}, false},
      {{{"Host", "shop.test"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Host", "shop.test"}, {"Sec-Fetch-Site", "Cross-Site"}}, true},
      {{{"Host", "shop.test"}, {"Origin", "https://shop.test"}}, false},
      {{{"Host", "shop.test"}, {"Origin", "http://shop.test"}}, false},
      {{{"Host", "Shop.Test"}, {"Origin", "https://shop.test"}}, false},
      {{{"Host", "shop.test:8080"}, {"Origin", "http://shop.test:8080"}}, false},
      {{{"Host", "shop.test:443"}, {"Origin", "https://shop.test"}}, false},
      {{{"Host", "127.0.0.1:3050"}, {"Origin", "http://127.0.0.1:3050"}}, false},
      {{{"Host", "[::1]:3050"}, {"Origin", "http://[::1]:3050"}}, false},
      {{{"Host", "shop.test"}, {"Origin", "https://evil.test"}}, true},
      {{{"Host", "shop.test"}, {"Origin", "https://shop.test.evil.test"}}, true},
      {{{"Host", "shop.test:8080"}, {"Origin", "http://shop.test"}}, true},
      {{{"Host", "shop.test"}, {"Origin", "http://shop.test:8080"}}, true},
      {{{"Host", "127.0.0.1:3050"}, {"Origin", "http://127.0.0.1:3051"}}, true},
      {{{"Host", "shop.test"}, {"Origin", "null"}}, true},
      {{{"Host", "shop.test"}, {"Origin", "file://"}}, true},
      {{{"Origin", "https://shop.test"}}, true},  // no Host to match
      {{{"Host", "shop.test"}, {"Origin", "https://shop.test"}, {"Sec-Fetch-Site", "cross-site"}},
       true},
  };
  for (const auto& c : cases) {
    http::Request r;
    std::string shown;
    for (const auto& [name, value] : c.headers) {
      r.headers.add(name, value);
      shown += name + ": " + value + "; ";
    }
    EXPECT_EQ(http::isCrossSite(r), c.cross) << shown;
  }
}

}  // namespace
