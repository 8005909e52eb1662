// Helpers for tests of several storefronts: settings, reading the cabinet, child programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http_client.h"
#include "server_process.h"
#include "stand_in.h"

namespace support {

// The environment of a storefront buying from `service` and keeping its state at
// `databaseUrl`, with its purchase journal in `journalDir` when one is given.
std::map<std::string, std::string> storefrontEnv(const StandIn& service,
                                                 const std::string& databaseUrl,
                                                 const std::string& journalDir = {});

// The Cookie header carrying a session token.
HeaderList cookie(const std::string& token);

// Who the cabinet says is signed in with `token`; nullopt when it sends to /login.
std::optional<std::string> signedInAs(int port, const std::string& token);

// One purchase as the cabinet shows it.
struct ShownPurchase {
  std::string plan;
  std::string config;     // HTML entities undone
  bool unsaved = false;   // shown with the could-not-be-saved warning
  std::string state;      // "bought", or "pending" (being saved) or "unknown"
  std::string reference;  // for a purchase not bought (yet)
  bool operator==(const ShownPurchase&) const = default;
};

// The purchases the cabinet lists for `token`, in the order shown (a test failure
// when the cabinet does not answer 200).
std::vector<ShownPurchase> cabinetOf(int port, const std::string& token);

// The tunnel address a configuration's "Address = " line gives, or empty.
std::string addressIn(const std::string& config);

// Buys `plan`; the reply.
Reply buy(int port, const std::string& token, const std::string& plan);

// The token digest a durable store keeps a session under (hex BLAKE2b-256).
std::string sessionDigest(const std::string& token);

// Counts the lines of a log that hold `text`.
int countLines(const std::string& log, const std::string& text);

// A program run with arguments, its output (stdout and stderr) going to a file; asked to
// stop (SIGTERM, then SIGKILL after ten seconds) when destroyed, or when the test dies.
class Command {
 public:
  Command(const std::vector<std::string>& argv, const std::filesystem::path& outputFile);
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  // Its exit status, or nullopt if it is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit);
  std::string output() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path outputFile_;
};

// Runs a program to its end (at most `limit`); its exit status and output.
std::pair<int, std::string> runCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace support
