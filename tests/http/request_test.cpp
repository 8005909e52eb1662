// Request targets and form values: precedence, limits, undecodable pairs.
#include "http/request.h"

#include <gtest/gtest.h>

namespace {

// The request refers to its body through a plain pointer, so the two are kept in one object and
// must live equally long.
struct FormRequest {
  http::Request r;
  std::unique_ptr<http::StringBody> body;
};

std::unique_ptr<FormRequest> make(std::string method, std::string target, std::string contentType,
                                  std::string body) {
  auto f = std::make_unique<FormRequest>();
  f->r.method = std::move(method);
  EXPECT_TRUE(f->r.setTarget(target));
  // An empty type adds no header at all, rather than a header with an empty value.
  if (!contentType.empty()) {
    f->r.headers.add("Content-Type", contentType);
  }
  f->body = std::make_unique<http::StringBody>(std::move(body));
  // The request does not own the body; the pointer stays good for as long as the returned object
  // lives.
  f->r.body = f->body.get();
  return f;
}

constexpr const char* kUrlEncoded = "application/x-www-form-urlencoded";

// Each field becomes a delimiter line, a disposition header, a blank line and the value; the last
// delimiter ends in two more dashes. Names and values go in unescaped, so they must not contain
// quotes or the boundary.
std::string multipart(const std::string& boundary,
                      const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v +
           "\r\n";
  }
  return out + "--" + boundary + "--\r\n";
}

// The order is urlencoded body, then query, then multipart field. The urlencoded body counts for
// POST, PUT and PATCH alone, whereas a multipart body is read even for GET. With
// "a=1;email=x&email=y" the only separator is "&", so the first pair never yields an email and the
// answer is "y".
TEST(FormValue, BodyOverQueryOverMultipart) {
  struct Case {
    std::string method, target, contentType, body, want;
  } cases[] = {
      {"POST", "/login?email=query", kUrlEncoded, "email=body", "body"},
      {"PUT", "/login?email=query", kUrlEncoded, "email=body", "body"},
      {"PATCH", "/login?email=query", kUrlEncoded, "email=body", "body"},
      {"GET", "/login?email=query", kUrlEncoded, "email=body", "query"},  // GET body ignored
      {"DELETE", "/login", kUrlEncoded, "email=body", ""},
      {"POST", "/login?email=query", "text/plain", "email=body", "query"},
      {"POST", "/login", "application/x-www-form-urlencoded; charset=UTF-8", "email=a%40b+c",
       "a@b c"},
      {"POST", "/login?email=q", "multipart/form-data; boundary=XyZ",
       multipart("XyZ", {{"email", "multi"}}), "q"},
      {"POST", "/login", "multipart/form-data; boundary=XyZ",
       multipart("XyZ", {{"email", "multi"}}), "multi"},
      {"GET", "/login", "multipart/form-data; boundary=\"XyZ\"", multipart("XyZ", {{"email", "m"}}),
       "m"},
      {"POST", "/login", kUrlEncoded, "email=%zz&email=second",
       "second"},                                                   // undecodable pair left out
      {"POST", "/login", kUrlEncoded, "a=1;email=x&email=y", "y"},  // semicolons are not separators
      {"POST", "/login", kUrlEncoded, "", ""},
      // A broken parameter leaves the type as it is; a multipart boundary it held is lost.
      {"POST", "/login?email=q", "application/x-www-form-urlencoded; charset=\"utf-8", "email=b",
       "b"},
      {"POST", "/login?email=q", "multipart/form-data; boundary=\"XyZ",
       multipart("XyZ", {{"email", "m"}}), "q"},
  };
  for (const auto& c : cases) {
    auto f = make(c.method, c.target, c.contentType, c.body);
    EXPECT_EQ(f->r.formValue("email"), c.want) << c.method << " " << c.target << " " << c.body;
  }
}

TEST(FormValue, OversizedUrlEncodedBodyCountsAsAbsent) {
  // The 14 characters before the padding put this body 14 bytes over the limit. Parsing just the
  // part that fits would return "big", so the query's value shows that the whole body was dropped.
  std::string body = "email=big&pad=" + std::string(http::kMaxUrlEncodedBody, 'x');
  auto f = make("POST", "/login?email=query", kUrlEncoded, body);
  EXPECT_EQ(f->r.formValue("email"), "query");
  // "email=fits&pad=" is 15 characters long, so this body has exactly the limit's length: the
  // limit itself is still allowed.
  auto exact = make("POST", "/login", kUrlEncoded,
                    "email=fits&pad=" + std::string(http::kMaxUrlEncodedBody - 15, 'x'));
  EXPECT_EQ(exact->r.formValue("email"), "fits");
}

// The file part has the same name and comes first, so returning "file" would mean it was taken for
// a field. A line break inside a value is kept; only the one before the delimiter is dropped.
TEST(FormValue, MultipartSkipsFilesAndParsesOnce) {
  std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"plan\"; filename=\"x.txt\"\r\n\r\nfile\r\n"
      "--b\r\nContent-Disposition: form-data; name=\"plan\"\r\n\r\nline1\r\nline2\r\n--b--\r\n";
  auto f = make("POST", "/buy", "multipart/form-data; boundary=b", body);
  EXPECT_EQ(f->r.formValue("plan"), "line1\r\nline2");
  EXPECT_EQ(f->r.formValue("plan"), "line1\r\nline2");  // second read uses the parsed form
  EXPECT_EQ(f->r.formValue("missing"), "");
}

// The first "?" ends the path and later ones belong to the query. rawPath keeps the escapes that
// path has decoded. An absolute target loses its scheme and host, and with nothing after the host
// the path stays empty instead of becoming "/".
TEST(SetTarget, SplitsPathAndQuery) {
  struct Case {
    std::string method, target;
    bool ok;
    std::string rawPath, path, query;
  } cases[] = {
      {"GET", "/a%20b/c?x=1?y", true, "/a%20b/c", "/a b/c", "x=1?y"},
      {"GET", "*", true, "*", "*", ""},
      {"GET", "http://host:8080/p?q", true, "/p", "/p", "q"},
      {"GET", "http://host", true, "", "", ""},
      {"CONNECT", "host:443", true, "", "", ""},
      {"CONNECT", "10.0.0.1:8080", true, "", "", ""},
      {"CONNECT", "[::1]:443", true, "", "", ""},
      // CONNECT takes "host:port" and nothing else.
      {"CONNECT", "/login", false, "", "", ""},
      {"CONNECT", "host", false, "", "", ""},
      {"CONNECT", "host:", false, "", "", ""},
      {"CONNECT", ":443", false, "", "", ""},
      {"CONNECT", "host:44a", false, "", "", ""},
      {"CONNECT", "user@host:443", false, "", "", ""},
      {"CONNECT", "http://host:443/", false, "", "", ""},
      {"CONNECT", "*", false, "", "", ""},
      {"CONNECT", "[::1:443", false, "", "", ""},
      {"GET", "/%zz", false, "", "", ""},
      {"GET", "relative", false, "", "", ""},
      {"GET", "/a\x01", false, "", "", ""},
  };
  for (const auto& c : cases) {
    http::Request r;
    // This has to precede setTarget: "/login" is valid for GET but refused for CONNECT.
    r.method = c.method;
    ASSERT_EQ(r.setTarget(c.target), c.ok) << c.target;
    // After a refusal nothing is checked but the return value, so the empty strings in those rows
    // are mere fillers and callers should not rely on the fields.
    if (c.ok) {
      EXPECT_EQ(r.rawPath, c.rawPath) << c.target;
      EXPECT_EQ(r.path, c.path) << c.target;
      EXPECT_EQ(r.rawQuery, c.query) << c.target;
    }
  }
}

// Ports are digits only, brackets must close around an IP literal, and "%" needs two hex digits
// after it. User information is refused although a URI may carry it before the host, and bytes
// outside ASCII must come escaped or as punycode.
TEST(IsValidHost, FollowsTheUriHostAndPortGrammar) {
  struct Case {
    std::string value;
    bool valid;
  } cases[] = {
      {"", true},  // allowed when the target has no authority
      {"example.com", true},
      {"example.com:8080", true},
      {"example.com:", true},  // an empty port is allowed
      {"127.0.0.1", true},
      {"[::1]", true},
      {"[::1]:3050", true},
      {"[v1.fe80::a+en1]", true},
      {"xn--d1acufc.xn--p1ai", true},
      {"a%20b", true},
      {"a!$&'()*+,;=b", true},
      {"a b", false},
      {"a/b", false},
      {"user@host", false},
      {"host:80:80", false},
      {"host:8o", false},
      {"[::1", false},
      {"[not-ip]", false},
      {"[::1]x", false},
      {"a%zz", false},
      {"a%2", false},
      {"caf\xc3\xa9", false},
      {"host\t", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::isValidHost(c.value), c.valid) << c.value;
  }
}

TEST(FormValue, ManyPairsKeepTheFirstDecodableValue) {
  // A mebibyte of empty pairs, a repeated name and many distinct ones: the lookup
  // finds the first decodable value wherever it lies.
  constexpr std::size_t kSize = 1 << 20;
  std::string body;
  body.reserve(kSize);
  // Two bytes a turn make 262,144 pairs in the first half. The finished body runs slightly past 1
  // MiB and must stay within kMaxUrlEncodedBody, or it would count as absent and "plan" would come
  // from the query.
  while (body.size() < kSize / 2) {
    body += "a&";
  }
  for (int i = 0; body.size() < kSize; ++i) {
    body += "k" + std::to_string(i) + "=v&";
  }
  // The first "plan" cannot be decoded, so the second wins over both the third and the query's.
  body += "plan=%zz&plan=last&plan=later";
  auto f = make("POST", "/buy?plan=query&a=q", kUrlEncoded, body);
  EXPECT_EQ(f->r.formValue("plan"), "last");
  EXPECT_EQ(f->r.formValue("a"), "");  // a pair without "=" is a field with an empty value
  EXPECT_EQ(f->r.formValue("k7"), "v");
  EXPECT_EQ(f->r.formValue("missing"), "");
}

// Pairs are split first and names decoded afterwards: "e%6dail" matches "email", "+" means a space
// and "%2B" a real plus. The names one letter shorter and longer guard against matching by prefix,
// and an empty name can be looked up like any other.
TEST(FormValue, NamesAreComparedDecoded) {
  struct Case {
    std::string body, name, want;
  } cases[] = {
      {"e%6dail=x", "email", "x"},
      {"my+name=x", "my name", "x"},
      {"my%2Bname=x", "my+name", "x"},
      {"emai=x&email=y", "email", "y"},
      {"emaill=x&email=y", "email", "y"},
      {"email%=x&email=y", "email", "y"},  // an undecodable name is skipped
      {"email=%=&email=y", "email", "y"},  // so is an undecodable value
      {"=x&email=y", "", "x"},
  };
  for (const auto& c : cases) {
    auto f = make("POST", "/", kUrlEncoded, c.body);
    EXPECT_EQ(f->r.formValue(c.name), c.want) << c.body;
  }
}

}  // namespace
