// Client of the remote configuration service: buys one configuration per call.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "remote/failure.h"

namespace remote {

class HttpClient;  // the shared libcurl-based transport

// Encodes {"email":...,"plan":...} as compact JSON with the service's escaping.
std::string encodeBuyConfigRequest(std::string_view email, std::string_view plan);

class APIClient {
 public:
  // `timeout` bounds a whole call across every hop (15 s in production).
  APIClient(std::string baseURL, std::string buyPath, std::string apiKey,
            std::chrono::milliseconds timeout = std::chrono::seconds(15));
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  // Buys a configuration for `email` and `plan`: the service's "config" text, or the
  // failure's kind and one-line text. Safe to call from many threads at once.
  std::expected<std::string, Failure> BuyConfig(std::string_view email,
                                                std::string_view plan) const;

 private:
  // The three purchase settings, kept here for the life of the process; the key never
  // leaves this object but in the Authorization header.
  const std::string BaseURL;
  const std::string BuyPath;
  const std::string APIKey;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace remote
