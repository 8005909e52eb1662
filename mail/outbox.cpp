// The outbox's queue and its one sending thread.
#include "mail/outbox.h"

namespace mail {

// The thread may enter run() before the constructor returns, so the members run() uses must be
// declared ahead of thread_.
Outbox::Outbox(Send send, Log log, std::size_t capacity)
    : send_(std::move(send)),
      log_(std::move(log)),
      capacity_(capacity),
      thread_([this] { run(); }) {}

// Blocks until the queue is drained: run() still handles the mails already posted before it
// returns.
Outbox::~Outbox() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

bool Outbox::post(Compose job) {
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < capacity_) {
      queue_.push_back(std::move(job));
      wake_.notify_one();
      return true;
    }
    // A full queue drops the job but is logged at most once a minute, and only after the lock is
    // released, so a slow log_ does not hold up other posts.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastDropLog_ < std::chrono::minutes(1)) {
      return false;
    }
    lastDropLog_ = now;
  }
  log_("mail queue full: a mail was not sent");
  return false;
}

void Outbox::run() {
  while (true) {
    Compose job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      // Empty after the wait means stop_ is set and nothing is left to send.
      if (queue_.empty()) {
        return;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    std::optional<Message> message;
    try {
      message = job();
    } catch (const std::exception& e) {
      log_(std::string("mail: composing failed: ") + e.what());
    }
    if (!message) {
      continue;
    }
    if (auto sent = send_(*message); !sent) {
      log_("mail could not be sent: " + sent.error());
    }
  }
}

}  // namespace mail
