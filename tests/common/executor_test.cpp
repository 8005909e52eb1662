// The bounded executor: a fixed number of threads, a queue that refuses when full, and
// the fair share a key keeps when another key floods the queue.
#include "common/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Records what ran and what was dropped, in order; holds every run until released.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> events;
  bool released = false;
  int running = 0;

  void add(std::string e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
    cv.notify_all();
  }
  bool awaitRunning(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return running >= n; });
  }
  bool awaitEvents(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return events.size() >= n; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

class Recorded final : public common::Job {
 public:
  Recorded(Recorder& r, std::string name) : r_(r), name_(std::move(name)) {}
  void run() override {
    {
      std::unique_lock lock(r_.mu);
      ++r_.running;
      r_.cv.notify_all();
      r_.cv.wait_for(lock, 5s, [&] { return r_.released; });
    }
    r_.add("ran " + name_);
  }
  void drop() override { r_.add("dropped " + name_); }

 private:
  Recorder& r_;
  std::string name_;
};

TEST(Executor, AFullQueueRefusesUnlessAnotherKeyHoldsMoreThanItsShare) {
  Recorder rec;
  common::Executor executor("test", 1, 3);
  auto submit = [&](std::string key, std::string name) {
    return executor.trySubmit(key, std::make_unique<Recorded>(rec, std::move(name))) == nullptr;
  };
  ASSERT_TRUE(submit("a", "a1"));
  ASSERT_TRUE(rec.awaitRunning(1));  // the one thread is busy from here on
  EXPECT_TRUE(submit("a", "a2"));
  EXPECT_TRUE(submit("a", "a3"));
  EXPECT_TRUE(submit("b", "b1"));
  EXPECT_EQ(executor.queued(), 3u);
  EXPECT_FALSE(submit("a", "a4"));  // a holds two places already
  EXPECT_TRUE(submit("c", "c1"));   // a holds the most: its newest gives way
  EXPECT_FALSE(submit("d", "d1"));  // every key holds one place: no one gives way
  EXPECT_FALSE(submit("b", "b2"));
  ASSERT_TRUE(rec.awaitEvents(1));
  rec.release();
  ASSERT_TRUE(rec.awaitEvents(5));
  // Keys are served in turn, each its oldest first.
  EXPECT_EQ(rec.events,
            (std::vector<std::string>{"dropped a3", "ran a1", "ran a2", "ran b1", "ran c1"}));
}

TEST(Executor, RunsWhatIsQueuedBeforeItEnds) {
  std::atomic<int> ran{0};
  class Count final : public common::Job {
   public:
    explicit Count(std::atomic<int>& n) : n_(n) {}
    void run() override { ++n_; }
    void drop() override {}

   private:
    std::atomic<int>& n_;
  };
  {
    common::Executor executor("test", 3, 1000);
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(executor.trySubmit(std::to_string(i % 7), std::make_unique<Count>(ran)), nullptr);
    }
    EXPECT_EQ(executor.threads(), 3u);
  }
  EXPECT_EQ(ran.load(), 500);
}

}  // namespace
