// A fixed number of threads working through a bounded queue of jobs, for work that
// waits (a password hash, a remote call, a database commit). A full queue refuses at
// once instead of growing; queued jobs are taken fairly across their keys.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace common {

// One piece of work: run on an executor thread, or dropped from the queue to make room
// for another key's job (each is called once, from whichever thread decides).
class Job {
 public:
  virtual ~Job() = default;
  virtual void run() = 0;
  virtual void drop() = 0;
};

class Executor {
 public:
  // `threads` threads named after `name`, at most `queueLimit` jobs waiting.
  Executor(std::string name, std::size_t threads, std::size_t queueLimit);
  // Runs what is queued, then ends the threads.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues `job` under `key` (the customer or account it is for). With the queue full,
  // the job takes the place of the newest job of the key holding the most places (that
  // job is dropped) when that key holds more than this one would; otherwise it is given
  // back refused. So one key flooding the queue cannot keep another key out.
  std::unique_ptr<Job> trySubmit(std::string_view key, std::unique_ptr<Job> job);

  const std::string& name() const { return name_; }
  std::size_t threads() const { return threads_.size(); }
  std::size_t queueLimit() const { return limit_; }
  // Jobs waiting now, and jobs running now.
  std::size_t queued() const;
  std::size_t running() const;

 private:
  using Group = std::deque<std::unique_ptr<Job>>;
  // Lookups by string_view without building a std::string.
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void work();

  const std::string name_;
  const std::size_t limit_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable ready_;
  std::unordered_map<std::string, Group, KeyHash, std::equal_to<>>
      groups_;                     // jobs by key, oldest first
  std::deque<std::string> round_;  // keys with jobs, in the order they are served
  std::size_t queued_ = 0;
  std::size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace common
