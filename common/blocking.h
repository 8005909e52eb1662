// Lets code that is about to wait on something other than its own CPU work (a remote
// call, a disk sync, a database round trip, a long password hash) tell the thread pool
// running it, so that the pool keeps other threads serving meanwhile.
#pragma once

namespace common {

// What a thread pool does when one of its threads starts and stops waiting.
class BlockingObserver {
 public:
  virtual void enterBlocking() = 0;
  virtual void leaveBlocking() = 0;

 protected:
  ~BlockingObserver() = default;
};

// Sets the observer of the calling thread's waits; null for none.
void observeBlocking(BlockingObserver* observer);

// Marks its lifetime as a wait. Nested marks count once; on a thread no pool observes
// it does nothing.
class Blocking {
 public:
  Blocking();
  ~Blocking();
  Blocking(const Blocking&) = delete;
  Blocking& operator=(const Blocking&) = delete;
};

}  // namespace common
