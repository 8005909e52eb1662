// Mail sent off the request path: a bounded queue of jobs and one thread that composes and
// sends each in turn, so that a reply never waits on the relay and takes the same time
// whether a mail goes out or not.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mail/smtp.h"

namespace mail {

class Outbox {
 public:
  // Sends with `send`; failures and dropped jobs go to `log`. At most `capacity` jobs wait.
  using Send = std::function<std::expected<void, std::string>(const Message&)>;
  using Log = std::function<void(std::string_view)>;
  Outbox(Send send, Log log, std::size_t capacity = 256);
  ~Outbox();  // sends what is queued, then stops
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // A job: on the outbox's thread, it gives the mail to send, or nothing.
  using Compose = std::function<std::optional<Message>()>;
  // Queues `job`; false (and logged, at most once a minute) when the queue is full.
  bool post(Compose job);

 private:
  void run();

  const Send send_;
  const Log log_;
  const std::size_t capacity_;
  std::mutex mu_;  // guards queue_, stop_ and lastDropLog_
  std::condition_variable wake_;
  std::deque<Compose> queue_;
  bool stop_ = false;
  std::chrono::steady_clock::time_point lastDropLog_{};
  std::thread thread_;  // last: it uses the members above
};

}  // namespace mail
