// The bounded executor: its threads, its fair queue and the rule for a full queue.
#include "common/executor.h"

#include <pthread.h>

#include <algorithm>

namespace common {

Executor::Executor(std::string name, std::size_t threads, std::size_t queueLimit)
    : name_(std::move(name)), limit_(queueLimit) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { work(); });
    // Shown by ps and top: "sf-" and the first letters of the name, the thread's number.
    std::string label = "sf-" + name_.substr(0, 6) + "-" + std::to_string(i + 1);
    label.resize(std::min<std::size_t>(label.size(), 15));
    ::pthread_setname_np(threads_.back().native_handle(), label.c_str());
  }
}

Executor::~Executor() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  ready_.notify_all();
  for (auto& t : threads_) {
    t.join();
  }
}

std::unique_ptr<Job> Executor::trySubmit(std::string_view key, std::unique_ptr<Job> job) {
  std::unique_ptr<Job> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_ || threads_.empty()) {
      return job;
    }
    auto it = groups_.find(key);
    if (queued_ >= limit_) {
      const std::size_t mine = it == groups_.end() ? 0 : it->second.size();
      auto largest = groups_.end();
      for (auto g = groups_.begin(); g != groups_.end(); ++g) {
        if (largest == groups_.end() || g->second.size() > largest->second.size()) {
          largest = g;
        }
      }
      if (largest == groups_.end() || largest->second.size() <= mine + 1) {
        return job;  // no key holds more than its share would be with this one
      }
      dropped = std::move(largest->second.back());
      largest->second.pop_back();
      --queued_;
      // Never emptied here: the largest group holds at least two.
    }
    if (it == groups_.end()) {
      it = groups_.try_emplace(std::string(key)).first;
      round_.push_back(it->first);
    }
    it->second.push_back(std::move(job));
    ++queued_;
  }
  ready_.notify_one();
  if (dropped) {
    dropped->drop();
  }
  return nullptr;
}

std::size_t Executor::queued() const {
  std::lock_guard lock(mu_);
  return queued_;
}

std::size_t Executor::running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Executor::work() {
  std::unique_lock lock(mu_);
  while (true) {
    ready_.wait(lock, [&] { return queued_ > 0 || stopping_; });
    if (queued_ == 0) {
      return;  // stopping, and nothing left to run
    }
    // The key whose turn it is gives its oldest job, then goes to the back of the round.
    auto it = groups_.find(round_.front());
    std::unique_ptr<Job> job = std::move(it->second.front());
    it->second.pop_front();
    --queued_;
    round_.pop_front();
    if (it->second.empty()) {
      groups_.erase(it);
    } else {
      round_.push_back(it->first);
    }
    ++running_;
    lock.unlock();
    job->run();
    job.reset();
    lock.lock();
    --running_;
  }
}

}  // namespace common
