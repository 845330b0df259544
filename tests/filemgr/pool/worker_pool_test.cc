// The worker pool: workers' turns, their wake events, their end, and that
// one worker that blocks does not stop the others.
#include "filemgr/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "testsupport/wait_for.h"

namespace kez {
namespace {

using test::WaitForCondition;

// A worker that counts its turns, asks for `waitMs` between them, can be
// held inside a turn, and ends at the first turn after End().
class CountingTask final : public WorkerTask {
 public:
  explicit CountingTask(uint32_t waitMs) : waitMs_(waitMs) {}

  uint32_t WorkerTurn(bool waited, bool woken) override {
    if (waited) ++waitedTurns;
    if (woken) ++wokenTurns;
    ++turns;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      inTurn_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !held_; });
      inTurn_ = false;
    }
    return ending.load() ? kTaskEnded : waitMs_;
  }

  void Hold() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  bool WaitInTurn() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30),
                             [this] { return inTurn_; });
  }

  std::atomic<int> turns{0};
  std::atomic<int> waitedTurns{0};
  std::atomic<int> wokenTurns{0};
  std::atomic<bool> ending{false};

 private:
  const uint32_t waitMs_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool inTurn_ = false;
};

// One worker: its task, wake event, exited event and handle.
struct Worker {
  explicit Worker(uint32_t waitMs)
      : task(waitMs),
        wake(NewWorkerWakeEvent()),
        exited(GetPlatform()->NewEvent(true, false)) {}
  bool Start() {
    handle = StartPoolWorker(wake.get(), &task, exited.get());
    return handle != nullptr;
  }
  // Asks the worker to end and waits for it.
  bool End() {
    task.ending.store(true);
    task.Release();
    wake->Set();
    return handle->Join(kInfinite);
  }

  CountingTask task;
  std::unique_ptr<Event> wake;
  std::unique_ptr<Event> exited;
  std::unique_ptr<Thread> handle;
};

TEST(WorkerPoolTest, FirstTurnComesAtOnceAndTheWaitsFollow) {
  Worker w(5);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(WaitForCondition([&] { return w.task.turns.load() >= 4; }));
  // Only the first turn had nothing to wait for.
  EXPECT_EQ(w.task.turns.load() - w.task.waitedTurns.load(), 1);
  ASSERT_TRUE(w.End());
  EXPECT_TRUE(w.exited->Wait(0));
}

TEST(WorkerPoolTest, WakeEventEndsTheWaitEarly) {
  Worker w(60000);
  ASSERT_TRUE(w.Start());
  ASSERT_TRUE(WaitForCondition([&] { return w.task.turns.load() == 1; }));
  w.wake->Set();
  ASSERT_TRUE(WaitForCondition([&] { return w.task.turns.load() == 2; }));
  EXPECT_EQ(w.task.wokenTurns.load(), 1);
  // A reset event no longer wakes the next turn.
  w.wake->Set();
  w.wake->Reset();
  ASSERT_TRUE(WaitForCondition([&] { return w.task.turns.load() >= 2; }));
  ASSERT_TRUE(w.End());
}

TEST(WorkerPoolTest, AWorkerHeldInItsTurnDoesNotStopTheOthers) {
  Worker blocked(5);
  blocked.task.Hold();
  ASSERT_TRUE(blocked.Start());
  ASSERT_TRUE(blocked.task.WaitInTurn());
  std::vector<std::unique_ptr<Worker>> others;
  for (int i = 0; i < 3; ++i) {
    others.push_back(std::make_unique<Worker>(5));
    ASSERT_TRUE(others.back()->Start());
  }
  for (auto& w : others) {
    EXPECT_TRUE(WaitForCondition([&] { return w->task.turns.load() >= 5; }));
  }
  // Its end is not reached while it is held.
  EXPECT_FALSE(blocked.handle->Join(20));
  EXPECT_EQ(blocked.task.turns.load(), 1);
  for (auto& w : others) ASSERT_TRUE(w->End());
  ASSERT_TRUE(blocked.End());
}

TEST(WorkerPoolTest, ThePoolEndsWithItsLastWorkerAndStartsAgain) {
  {
    Worker a(5), b(5);
    ASSERT_TRUE(a.Start());
    ASSERT_TRUE(b.Start());
    EXPECT_GT(PoolThreadCount(), 0);
    ASSERT_TRUE(a.End());
    ASSERT_TRUE(WaitForCondition([&] { return b.task.turns.load() >= 3; }));
    ASSERT_TRUE(b.End());
  }
  EXPECT_EQ(PoolThreadCount(), 0);
  // The same wake event and task start a worker again.
  Worker c(5);
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(WaitForCondition([&] { return c.task.turns.load() >= 2; }));
  ASSERT_TRUE(c.End());
  c.exited->Reset();
  c.task.ending.store(false);
  const int before = c.task.turns.load();
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(
      WaitForCondition([&] { return c.task.turns.load() >= before + 2; }));
  ASSERT_TRUE(c.End());
  EXPECT_EQ(PoolThreadCount(), 0);
}

TEST(WorkerPoolTest, AWorkerThatRunsIsNotStartedTwice) {
  Worker w(5);
  ASSERT_TRUE(w.Start());
  EXPECT_EQ(StartPoolWorker(w.wake.get(), &w.task, w.exited.get()), nullptr);
  // Nor with an event that is not a worker's wake event.
  auto plain = GetPlatform()->NewEvent(true, false);
  EXPECT_EQ(StartPoolWorker(plain.get(), &w.task, w.exited.get()), nullptr);
  ASSERT_TRUE(w.End());
}

// Many workers at once, each ending after a few turns, some woken on the
// way: every one ends and its exited event is set.
TEST(WorkerPoolTest, ManyWorkersAllEnd) {
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 300; ++i) {
    workers.push_back(std::make_unique<Worker>(1 + i % 7));
    ASSERT_TRUE(workers.back()->Start());
  }
  for (size_t i = 0; i < workers.size(); i += 3) workers[i]->wake->Set();
  for (auto& w : workers) {
    ASSERT_TRUE(WaitForCondition([&] { return w->task.turns.load() >= 2; }));
  }
  for (auto& w : workers) {
    w->task.ending.store(true);
    w->wake->Set();
  }
  for (auto& w : workers) {
    ASSERT_TRUE(w->handle->Join(kInfinite));
    EXPECT_TRUE(w->exited->Wait(0));
  }
  EXPECT_EQ(PoolThreadCount(), 0);
}

}  // namespace
}  // namespace kez
