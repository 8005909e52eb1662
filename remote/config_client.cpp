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
  if (key.empty()) {
    return text;
  }
  for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + 3)) {
    text.replace(at, key.size(), "***");
  }
  return text;
}

}  // namespace

std::string encodeBuyConfigRequest(std::string_view email, std::string_view plan) {
  std::string out;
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
      Client(std::make_unique<HttpClient>(timeout)) {}

APIClient::~APIClient() = default;

std::expected<std::string, std::string> APIClient::BuyConfig(std::string_view email,
                                                             std::string_view plan) const {
  if (APIKey.empty()) {
    return std::unexpected("API_KEY is empty");
  }
  const std::string body = encodeBuyConfigRequest(email, plan);
  ReplyReader reader;
  auto reply = Client->post(BaseURL + BuyPath, body, APIKey, reader);
  if (!reply) {
    return std::unexpected(withoutKey(std::move(reply.error()), APIKey));
  }
  if (reply->status >= 400) {
    return std::unexpected(withoutKey("remote status: " + reply->statusText, APIKey));
  }
  auto config = reader.result();
  if (!config) {
    return std::unexpected(withoutKey(std::move(config.error()), APIKey));
  }
  if (config->empty()) {
    return std::unexpected("empty config in response");
  }
  return config;
}

}  // namespace remote
