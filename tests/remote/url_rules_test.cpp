// Tests of the purchase client's URL rules: parsing, Location resolution, the Host value,
// display in failure texts and "Referer", host comparison and IDNA.
#include "remote/url_rules.h"

#include <gtest/gtest.h>

#include <ostream>

#include "remote/idna.h"

namespace {

TEST(DisplayURL, HidesThePasswordOnly) {
  const auto shown = [](std::string_view text) {
    return remote::displayURL(remote::parseURL(text).value());
  };
  EXPECT_EQ(shown("https://user:s3cret@api.example/v1/buy"), "https://user:***@api.example/v1/buy");
  EXPECT_EQ(shown("https://user@api.example/v1/buy"), "https://user@api.example/v1/buy");
  EXPECT_EQ(shown("http://api.example:8080/x?q=1"), "http://api.example:8080/x?q=1");
}

TEST(RefererValue, DropsUserInformation) {
  EXPECT_EQ(remote::refererValue(remote::parseURL("https://u:p@h.example/a?b=c").value()),
            "https://h.example/a?b=c");
  EXPECT_EQ(remote::refererValue(remote::parseURL("http://h.example:81/a").value()),
            "http://h.example:81/a");
}

TEST(ParseURL, AcceptsWhatATypedURLHoldsAndRefusesBadHosts) {
  EXPECT_TRUE(remote::parseURL("http://127.0.0.1:8080/v1/configs/buy").has_value());
  EXPECT_TRUE(remote::parseURL("http://[::1]:8080/buy").has_value());
  EXPECT_EQ(remote::parseURL("http://h/a b").value().encoded_path(), "/a%20b");
  const auto noScheme = remote::parseURL("api.example.com/v1/configs/buy");
  ASSERT_TRUE(noScheme.has_value());
  EXPECT_FALSE(noScheme->has_scheme());
  EXPECT_FALSE(remote::parseURL("http://exa mple.com/").has_value());
  EXPECT_FALSE(remote::parseURL("http://host:port/").has_value());
  EXPECT_FALSE(remote::parseURL("http://h/%zz").has_value());
  EXPECT_FALSE(remote::parseURL("http://h/\x01").has_value());
}

struct LocationCase {
  std::string base;
  std::string location;
  std::string expected;  // the resolved URL
};

void PrintTo(const LocationCase& c, std::ostream* os) {
  *os << c.location << " against " << c.base;
}

class LocationTable : public ::testing::TestWithParam<LocationCase> {};
TEST_P(LocationTable, ResolvesAgainstTheRequestURL) {
  const auto& c = GetParam();
  const auto got = remote::resolveLocation(remote::parseURL(c.base).value(), c.location);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->buffer(), c.expected) << c.location << " against " << c.base;
}
INSTANTIATE_TEST_SUITE_P(
    Rfc3986, LocationTable,
    ::testing::Values(
        // RFC 3986 §5.4's own examples, above the root included.
        LocationCase{"http://a/b/c/d;p?q", "g", "http://a/b/c/g"},
        LocationCase{"http://a/b/c/d;p?q", "./g", "http://a/b/c/g"},
        LocationCase{"http://a/b/c/d;p?q", "g/", "http://a/b/c/g/"},
        LocationCase{"http://a/b/c/d;p?q", "/g", "http://a/g"},
        LocationCase{"http://a/b/c/d;p?q", "//g", "http://g"},
        LocationCase{"http://a/b/c/d;p?q", "?y", "http://a/b/c/d;p?y"},
        LocationCase{"http://a/b/c/d;p?q", "#s", "http://a/b/c/d;p?q#s"},
        LocationCase{"http://a/b/c/d;p?q", ".", "http://a/b/c/"},
        LocationCase{"http://a/b/c/d;p?q", "..", "http://a/b/"},
        LocationCase{"http://a/b/c/d;p?q", "../..", "http://a/"},
        LocationCase{"http://a/b/c/d;p?q", "../../g", "http://a/g"},
        LocationCase{"http://a/b/c/d;p?q", "../../../g", "http://a/g"},
        LocationCase{"http://a/b/c/d;p?q", "../../../../g", "http://a/g"},
        LocationCase{"http://a/b/c/d;p?q", "/./g", "http://a/g"},
        LocationCase{"http://a/b/c/d;p?q", "/../g", "http://a/g"},
        LocationCase{"http://a/b/c/d;p?q", "g.", "http://a/b/c/g."},
        LocationCase{"http://a/b/c/d;p?q", "..g", "http://a/b/c/..g"},
        LocationCase{"http://a/b/c/d;p?q", "./g/.", "http://a/b/c/g/"},
        LocationCase{"http://a/b/c/d;p?q", "g/../h", "http://a/b/c/h"},
        // The service's redirects: nothing climbs above the root.
        LocationCase{"http://h:8080/v1/configs/buy", "/a/../../up", "http://h:8080/up"},
        LocationCase{"http://h:8080/v1/x", "../../../up", "http://h:8080/up"},
        LocationCase{"http://h/v1/x", "%2e%2e/%2E%2E/up?q=1", "http://h/up?q=1"},
        LocationCase{"http://h/v1/x", "http://o/../x/./y", "http://o/x/y"},
        LocationCase{"http://h/v1/x", "/..", "http://h/"},
        LocationCase{"http://h/v1/x", "/orders/7?x=1", "http://h/orders/7?x=1"}));

TEST(ResolveLocation, AnUnparsableLocationGivesTheParseCause) {
  const auto base = remote::parseURL("http://h/v1/x").value();
  EXPECT_FALSE(remote::resolveLocation(base, "http://[bad").has_value());
  EXPECT_EQ(remote::resolveLocation(base, "http://h:port/").error(),
            R"(invalid port ":port" after host)");
}

TEST(RemoveDotSegments, FollowsTheStandardsSteps) {
  EXPECT_EQ(remote::removeDotSegments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(remote::removeDotSegments("mid/content=5/../6"), "mid/6");
  EXPECT_EQ(remote::removeDotSegments("/../../x/"), "/x/");
  EXPECT_EQ(remote::removeDotSegments("/a//../b"), "/a/b");
  EXPECT_EQ(remote::removeDotSegments("/a/."), "/a/");
  EXPECT_EQ(remote::removeDotSegments("/a/.."), "/");
  EXPECT_EQ(remote::removeDotSegments("/.well-known/..x/..."), "/.well-known/..x/...");
  EXPECT_EQ(remote::removeDotSegments(""), "");
}

struct HostHeaderValueCase {
  std::string url;
  std::string expected;  // empty: no port named, libcurl's bare host stands
};

void PrintTo(const HostHeaderValueCase& c, std::ostream* os) { *os << c.url; }

class HostHeaderValueTable : public ::testing::TestWithParam<HostHeaderValueCase> {};
TEST_P(HostHeaderValueTable, KeepsThePortTheURLNames) {
  EXPECT_EQ(remote::hostWithNamedPort(remote::parseURL(GetParam().url).value()),
            GetParam().expected)
      << GetParam().url;
}
INSTANTIATE_TEST_SUITE_P(
    URLs, HostHeaderValueTable,
    ::testing::Values(HostHeaderValueCase{"http://vpn-api.test:80", "vpn-api.test:80"},
                      HostHeaderValueCase{"https://vpn-api.test:443/v1", "vpn-api.test:443"},
                      HostHeaderValueCase{"http://vpn-api.test:8080/x", "vpn-api.test:8080"},
                      HostHeaderValueCase{"http://user:pw@vpn-api.test:80/", "vpn-api.test:80"},
                      HostHeaderValueCase{"http://[::1]:80/", "[::1]:80"},
                      HostHeaderValueCase{"http://127.0.0.1:443", "127.0.0.1:443"},
                      HostHeaderValueCase{"http://vpn-api.test", ""},
                      HostHeaderValueCase{"https://vpn-api.test/v1", ""},
                      HostHeaderValueCase{"http://vpn-api.test:/v1", ""}));

struct HostCase {
  std::string sub;
  std::string parent;
  bool expected;
};

class SubdomainTable : public ::testing::TestWithParam<HostCase> {};
TEST_P(SubdomainTable, KeepsAuthorizationOnlyWithinTheFirstHost) {
  EXPECT_EQ(remote::isDomainOrSubdomain(GetParam().sub, GetParam().parent), GetParam().expected)
      << GetParam().sub << " under " << GetParam().parent;
}
INSTANTIATE_TEST_SUITE_P(
    Hosts, SubdomainTable,
    ::testing::Values(HostCase{"api.example", "api.example", true},
                      HostCase{"eu.api.example", "api.example", true},
                      HostCase{"a.b.api.example", "api.example", true},
                      HostCase{"evilapi.example", "api.example", false},
                      HostCase{"api.example.evil", "api.example", false},
                      HostCase{"example", "api.example", false},
                      HostCase{"API.example", "api.example", false},  // ASCII as written
                      HostCase{"::1", "::1", true}, HostCase{"fe80::1%eth0", "1%eth0", false},
                      HostCase{"x:1", "1", false}));

TEST(IdnaToAscii, ConvertsLabelsOutsideAscii) {
  EXPECT_EQ(remote::idnaToAscii("api.example"), "api.example");
  EXPECT_EQ(remote::idnaToAscii("B\xc3\xbc"
                                "cher.example"),
            "xn--bcher-kva.example");
  EXPECT_EQ(remote::idnaToAscii("m\xc3\xbcnchen.de"), "xn--mnchen-3ya.de");
  EXPECT_EQ(remote::idnaToAscii("\xe4\xbe\x8b\xe5\xad\x90.test"), "xn--fsqu00a.test");
}

TEST(ComparableHost, HasNoPortAndNoBrackets) {
  EXPECT_EQ(remote::comparableHost(remote::parseURL("http://api.example:8080/x").value()),
            "api.example");
  EXPECT_EQ(remote::comparableHost(remote::parseURL("http://[::1]:8080/x").value()), "::1");
  EXPECT_EQ(remote::comparableHost(remote::parseURL("http://b\xc3\xbc"
                                                    "cher.example/")
                                       .value()),
            "xn--bcher-kva.example");
}

}  // namespace
