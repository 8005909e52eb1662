// The calling thread's blocking observer and how deep in marked waits it is.
#include "common/blocking.h"

namespace common {

namespace {

thread_local BlockingObserver* observer = nullptr;
thread_local int depth = 0;

}  // namespace

void observeBlocking(BlockingObserver* o) { observer = o; }

Blocking::Blocking() {
  if (depth++ == 0 && observer != nullptr) {
    observer->enterBlocking();
  }
}

Blocking::~Blocking() {
  if (--depth == 0 && observer != nullptr) {
    observer->leaveBlocking();
  }
}

}  // namespace common
