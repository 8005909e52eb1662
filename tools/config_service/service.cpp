// Request checks, key making and configuration text of the stand-in configuration service.
#include "tools/config_service/service.h"

#include <sodium.h>

#include <array>
#include <boost/json.hpp>
#include <utility>

#include "common/ascii.h"
#include "http/headers.h"

namespace config_service {

namespace {

// Answers the purchase call. Service::handle checks path, method, bearer key, body and fields in
// that order, and the first failure ends the request with a JSON error; a request that passes gets
// a new key pair and the next pool address, which renderConfig turns into the text sent back. The
// address counter is the only member that handle changes, and a mutex guards it, so threads can
// share one Service. Sold configurations are not stored here: they leave through onSold and the
// reply.
constexpr std::uint32_t kLastHost = 0xFFFE;  // 10.66.255.254
constexpr std::string_view kDns = "10.66.0.1";
constexpr int kKeepaliveSeconds = 25;

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

// An unkeyed hash of fixed length, so that two texts of different lengths can be compared over the
// same number of bytes.
Digest digestOf(std::string_view text) {
  Digest out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return out;
}

void jsonReply(http::Response& w, int status, const boost::json::object& body) {
  w.status = status;
  w.headers.set("Content-Type", "application/json");
  // A successful reply carries the client's private key, so caches are told not to keep it.
  w.headers.set("Cache-Control", "no-store");
  w.body = boost::json::serialize(body);
  w.body += '\n';
}

void jsonError(http::Response& w, int status, std::string_view message) {
  jsonReply(w, status, boost::json::object{{"error", message}});
}

std::string base64(const unsigned char* bytes, std::size_t size) {
  // The encoded length counts the terminating NUL: 32 bytes give 45 here and 44 characters after
  // the resize.
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

// A plan added here also needs a name in shownPlanName, or the comment line shows its code alone.
bool isKnownPlan(std::string_view plan) {
  return plan == "month" || plan == "quarter" || plan == "year";
}

std::string commentSafe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Covers CR and LF, which would end the comment line and let the rest of the text be read as
    // settings.
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
      continue;
    }
    // U+0080..U+009F are C2 80..C2 9F; U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += ' ';
      // Skips the second byte too, so a two-byte character becomes one space: "a", C2 85, "b"
      // gives "a b".
      i += 1;
      continue;
    }
    // i + 1 is at most the size, so substr cannot throw; at the end of the text it gives a shorter
    // view that does not match.
    if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA8") {
      out += ' ';
      i += 2;
      continue;
    }
    if (c == 0xE2 && text.substr(i + 1, 2) == "\x80\xA9") {
      out += ' ';
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::expected<KeyPair, std::string> newKeyPair() {
  std::array<unsigned char, crypto_scalarmult_SCALARBYTES> secret{};
  std::array<unsigned char, crypto_scalarmult_BYTES> pub{};
  randombytes_buf(secret.data(), secret.size());
  // Clamped as WireGuard stores private keys.
  secret[0] &= 248;
  // With the line before, 0xFF in the first byte becomes 0xF8; in the last byte 0xFF becomes 0x7F
  // and 0x00 becomes 0x40.
  secret[31] &= 127;
  secret[31] |= 64;
  if (crypto_scalarmult_base(pub.data(), secret.data()) != 0) {
    sodium_memzero(secret.data(), secret.size());
    return std::unexpected("deriving the public key failed");
  }
  KeyPair keys{base64(secret.data(), secret.size()), base64(pub.data(), pub.size())};
  // From here on only the base64 text in `keys` holds the private key; the failure path above
  // wipes the raw bytes as well.
  sodium_memzero(secret.data(), secret.size());
  return keys;
}

namespace {

// How the shop's pages name a plan it sells, for the comment; empty for any other.
std::string_view shownPlanName(std::string_view plan) {
  if (plan == "month") {
    return "1 month";
  }
  if (plan == "quarter") {
    return "3 months";
  }
  if (plan == "year") {
    return "12 months";
  }
  return {};
}

}  // namespace

// Plan and e-mail pass through commentSafe, but the other fields are written as they are, so they
// must not contain line breaks. The comment has to stay first and the last line has to end in a
// line feed; the tests check both.
std::string renderConfig(const ClientConfig& c) {
  std::string out;
  out.reserve(512);
  out += "# Plan: " + commentSafe(c.plan);
  if (auto shown = shownPlanName(c.plan); !shown.empty()) {
    out += " (" + std::string(shown) + ")";  // as the shop's pages name it
  }
  out += ", e-mail: " + commentSafe(c.email) + "\n";
  out += "[Interface]\n";
  out += "PrivateKey = " + c.privateKey + "\n";
  out += "Address = " + c.address + "\n";
  out += "DNS = " + c.dns + "\n";
  out += "\n[Peer]\n";
  out += "PublicKey = " + c.peerPublicKey + "\n";
  out += "AllowedIPs = 0.0.0.0/0, ::/0\n";
  out += "Endpoint = " + c.endpoint + "\n";
  out += "PersistentKeepalive = " + std::to_string(kKeepaliveSeconds) + "\n";
  return out;
}

std::string poolAddress(std::uint32_t n) {
  return "10.66." + std::to_string((n >> 8) & 0xFF) + "." + std::to_string(n & 0xFF) + "/32";
}

Service::Service(std::string apiKey, std::string endpoint, KeyPair serverKeys)
    : apiKey_(std::move(apiKey)),
      endpoint_(std::move(endpoint)),
      serverKeys_(std::move(serverKeys)) {}

bool Service::authorized(std::string_view header) const {
  constexpr std::string_view kScheme = "Bearer";
  // The length test comes first so that the index of the character after the scheme is valid;
  // "Bearer" alone is refused here.
  if (header.size() <= kScheme.size() ||
      !common::equalsIgnoreCase(header.substr(0, kScheme.size()), kScheme) ||
      header[kScheme.size()] != ' ') {
    return false;
  }
  std::string_view presented = header.substr(kScheme.size());
  // Accepts more than one space between scheme and key. If nothing follows, the empty text is
  // hashed and compared like any other key.
  while (!presented.empty() && presented.front() == ' ') {
    presented.remove_prefix(1);
  }
  // Equal-length digests, compared in constant time, so the reply time tells
  // nothing about how much of the key was right.
  const Digest want = digestOf(apiKey_);
  const Digest got = digestOf(presented);
  return sodium_memcmp(want.data(), got.data(), want.size()) == 0;
}

std::expected<std::string, std::string> Service::nextAddress() {
  // The check and the increment happen under one lock, so two requests cannot get the same
  // address. The counter only rises: after 65533 addresses (hosts 2 to 65534) each call fails
  // until the process restarts and begins again at 10.66.0.2.
  std::lock_guard lock(poolMu_);
  if (nextHost_ > kLastHost) {
    return std::unexpected("address pool exhausted");
  }
  return poolAddress(nextHost_++);
}

void Service::handle(http::Response& w, http::Request& r) {
  if (r.path != kBuyPath) {
    jsonError(w, 404, "not found");
    return;
  }
  if (r.method != "POST") {
    w.headers.set("Allow", "POST");
    jsonError(w, 405, "method not allowed");
    return;
  }
  // Comes before the body is read, so a caller without the key learns nothing about its fields.
  if (!authorized(r.headers.get("Authorization"))) {
    w.headers.set("WWW-Authenticate", "Bearer");
    jsonError(w, 401, "missing or invalid API key");
    return;
  }

  // A request without a body is treated as empty text, which fails to parse and gets 400; 413 is
  // for a read that yields nothing.
  std::optional<std::string> body = r.body ? r.body->readAll(kMaxBody) : std::string();
  if (!body) {
    jsonError(w, 413, "request body too large or unreadable");
    return;
  }
  boost::system::error_code ec;
  boost::json::value request = boost::json::parse(*body, ec);
  if (ec || !request.is_object()) {
    jsonError(w, 400, "body must be a JSON object");
    return;
  }
  const auto& fields = request.get_object();
  const auto* email = fields.if_contains("email");
  const auto* plan = fields.if_contains("plan");
  if (email == nullptr || !email->is_string() || email->get_string().empty()) {
    jsonError(w, 400, "\"email\" must be a non-empty string");
    return;
  }
  if (plan == nullptr || !plan->is_string()) {
    jsonError(w, 400, "\"plan\" must be a string");
    return;
  }
  // A plan of the right type but unknown value gets 422, including the empty string, whereas an
  // empty e-mail gets 400 above.
  if (!isKnownPlan(plan->get_string())) {
    jsonError(w, 422, "unknown plan");
    return;
  }

  // The keys are made before an address is taken, so a failure here does not use one up.
  auto clientKeys = newKeyPair();
  if (!clientKeys) {
    jsonError(w, 500, clientKeys.error());
    return;
  }
  auto address = nextAddress();
  if (!address) {
    jsonError(w, 503, address.error());
    return;
  }
  // Designated initialisers must follow the order in which ClientConfig declares its members.
  ClientConfig config{
      .plan = std::string(plan->get_string()),
      .email = std::string(email->get_string()),
      .privateKey = std::move(clientKeys->privateKey),
      .address = std::move(*address),
      .dns = std::string(kDns),
      .peerPublicKey = serverKeys_.publicKey,
      .endpoint = endpoint_,
  };
  // Runs on the thread that handles the request and outside the pool lock, so the callback may be
  // entered by several threads at once.
  if (onSold) {
    onSold(config);
  }
  jsonReply(w, 200, boost::json::object{{"config", renderConfig(config)}});
}

}  // namespace config_service
