// Waiting for a state that another thread, another process or the kernel
// reaches in its own time (a thread leaving /proc after its join, a worker
// finishing a write, an unload under way): a test waits for it with a
// deadline instead of reading it once right after the action, which fails
// now and then on a busy machine.
#ifndef TESTS_TESTSUPPORT_WAIT_FOR_H_
#define TESTS_TESTSUPPORT_WAIT_FOR_H_

#include <chrono>
#include <functional>
#include <thread>

namespace kez::test {

// Polls `condition` until it holds; false once `timeoutMs` passed without.
// The bound only keeps a broken test from hanging: it is no speed goal.
inline bool WaitForCondition(const std::function<bool()>& condition,
                             int timeoutMs = 30000) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace kez::test

#endif  // TESTS_TESTSUPPORT_WAIT_FOR_H_
