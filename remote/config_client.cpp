// Client of the remote configuration service: buys one configuration per call.
#include "remote/config_client.h"

#include <utility>

#include "remote/http_client.h"
#include "remote/json_encode.h"
#include "remote/json_reply.h"

namespace remote {

namespace {

// Removes every occurrence of the key from a text about to leave the client.
std::string withoutKey(std::string text, std::string_view key) {
  // An empty key matches at every position, so without this exit the loop below would insert
  // asterisks endlessly.
  if (key.empty()) {
    return text;
  }
  // The search resumes after the three asterisks just written, so a key made of asterisks cannot
  // match its own replacement forever.
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

}  // namespace

std::string encodeBuyConfigRequest(std::string_view email, std::string_view plan) {
  std::string out;
  // The fixed text takes 18 bytes and two pairs of quotes 4, so 24 is enough when nothing needs
  // escaping.
  out.reserve(email.size() + plan.size() + 24);
  out += "{\"email\":";
  appendJsonString(out, email);
  out += ",\"plan\":";
  appendJsonString(out, plan);
  out += '}';
  return out;
}

APIClient::APIClient(std::string baseURL, std::string buyPath, std::string apiKey,
                     std::chrono::milliseconds timeout)
    : BaseURL(std::move(baseURL)),
      BuyPath(std::move(buyPath)),
      APIKey(std::move(apiKey)),
      client_(std::make_unique<HttpClient>(timeout)) {}

// Defined here because unique_ptr can delete an HttpClient only where that type is complete; the
// header just declares it.
APIClient::~APIClient() = default;

std::expected<std::string, Failure> APIClient::BuyConfig(std::string_view email,
                                                         std::string_view plan) const {
  // Every failure below is built here, so a key echoed in a status line or error text is masked.
  const auto fail = [this](FailureKind kind, std::string text) {
    return std::unexpected(Failure{kind, withoutKey(std::move(text), APIKey)});
  };
  if (APIKey.empty()) {
    return fail(FailureKind::kNoApiKey, "API_KEY is empty");
  }
  const std::string body = encodeBuyConfigRequest(email, plan);
  ReplyReader reader;
  auto reply = client_->post(BaseURL + BuyPath, body, APIKey, reader);
  if (!reply) {
    return fail(reply.error().kind, std::move(reply.error().text));
  }
  // Checked before the result: the transport stops at the head of such a reply, so the reader was
  // given no body.
  if (reply->status >= 400) {
    return fail(FailureKind::kRemoteStatus, "remote status: " + reply->statusText);
  }
  auto config = reader.result();
  if (!config) {
    return fail(FailureKind::kBadReply, std::move(config.error()));
  }
  if (config->empty()) {
    return fail(FailureKind::kEmptyConfig, "empty config in response");
  }
  return std::move(*config);
}

}  // namespace remote
