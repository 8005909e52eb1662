// A TCP listener serving HTTP/1.x with one thread per connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace http {

// A request handler: fills the reply `w` for request `r`.
using Handler = std::function<void(Response& w, Request& r)>;

// Where the server writes its diagnostics (one message per call).
using Logger = std::function<void(std::string_view)>;

class Server {
 public:
  Server(std::string addr, Handler handler, Logger log);

  // Opens the listener on addr ("host:port", empty host = every interface) and
  // serves until accepting fails for good. Returns only with that failure's text.
  std::string listenAndServe();

 private:
  std::string addr_;
  Handler handler_;
  Logger log_;
};

// Serves one accepted connection until it closes (exposed for tools and tests).
void serveConnection(int fd, const Handler& handler, const Logger& log);

}  // namespace http
