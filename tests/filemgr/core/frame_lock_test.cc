// FrameLock, the lock intake takes for every frame: recursive, timed, owned
// by one thread, and never losing a waiter's wake-up.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "filemgr/mutex_lock.h"

namespace kez {
namespace {

// What another thread gets from Lock(timeoutMs), releasing it again when it
// got the lock.
WaitResult TryFromOtherThread(FrameLock& lock, uint32_t timeoutMs) {
  return std::async(std::launch::async,
                    [&] {
                      const WaitResult result = lock.Lock(timeoutMs);
                      if (result == WaitResult::kAcquired) {
                        EXPECT_TRUE(lock.Unlock());
                      }
                      return result;
                    })
      .get();
}

TEST(FrameLockTest, OwnerLocksAgainAndMustUnlockAsOften) {
  FrameLock lock;
  ASSERT_EQ(lock.Lock(kInfinite), WaitResult::kAcquired);
  ASSERT_EQ(lock.Lock(0), WaitResult::kAcquired);
  EXPECT_EQ(TryFromOtherThread(lock, 0), WaitResult::kTimeout);
  EXPECT_TRUE(lock.Unlock());
  EXPECT_EQ(TryFromOtherThread(lock, 0), WaitResult::kTimeout);
  EXPECT_TRUE(lock.Unlock());
  EXPECT_EQ(TryFromOtherThread(lock, 0), WaitResult::kAcquired);
  EXPECT_FALSE(lock.Unlock());  // free again: nobody owns it
}

TEST(FrameLockTest, AnotherThreadCannotUnlockIt) {
  FrameLock lock;
  ASSERT_EQ(lock.Lock(kInfinite), WaitResult::kAcquired);
  const bool unlocked =
      std::async(std::launch::async, [&] { return lock.Unlock(); }).get();
  EXPECT_FALSE(unlocked);
  EXPECT_EQ(TryFromOtherThread(lock, 0), WaitResult::kTimeout);
  EXPECT_TRUE(lock.Unlock());
}

TEST(FrameLockTest, TimedWaitEndsWithoutTheLock) {
  FrameLock lock;
  ASSERT_EQ(lock.Lock(kInfinite), WaitResult::kAcquired);
  EXPECT_EQ(TryFromOtherThread(lock, 20), WaitResult::kTimeout);
  // The waiter that gave up left the lock marked as waited for; its release
  // and the next takings still work.
  EXPECT_TRUE(lock.Unlock());
  EXPECT_EQ(TryFromOtherThread(lock, 0), WaitResult::kAcquired);
  EXPECT_EQ(lock.Lock(0), WaitResult::kAcquired);
  EXPECT_TRUE(lock.Unlock());
}

TEST(FrameLockTest, WaitersGetTheLockWhenItIsReleased) {
  for (const uint32_t timeoutMs : {kInfinite, 60000u}) {
    SCOPED_TRACE(timeoutMs);
    FrameLock lock;
    ASSERT_EQ(lock.Lock(kInfinite), WaitResult::kAcquired);
    std::atomic<int> started{0};
    std::vector<std::future<WaitResult>> waiters;
    for (int i = 0; i < 3; ++i) {
      waiters.push_back(std::async(std::launch::async, [&] {
        started.fetch_add(1);
        const WaitResult result = lock.Lock(timeoutMs);
        if (result == WaitResult::kAcquired) {
          EXPECT_TRUE(lock.Unlock());
        }
        return result;
      }));
    }
    // Whether or not they are asleep yet, each must get the lock in turn.
    while (started.load() < 3) std::this_thread::yield();
    EXPECT_TRUE(lock.Unlock());
    for (auto& waiter : waiters) EXPECT_EQ(waiter.get(), WaitResult::kAcquired);
  }
}

TEST(FrameLockTest, ThreadsTakingItTogetherNeverOverlap) {
  FrameLock lock;
  int64_t counter = 0;  // GUARDED_BY(lock)
  constexpr int kThreads = 6;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Untimed, long-timed and nested takings mixed, as the file manager
        // mixes intake, open and removal.
        const uint32_t timeoutMs = (i + t) % 3 == 0 ? kInfinite : 60000u;
        ASSERT_EQ(lock.Lock(timeoutMs), WaitResult::kAcquired);
        if (i % 7 == 0) {
          ASSERT_EQ(lock.Lock(0), WaitResult::kAcquired);
        }
        const int64_t seen = counter;
        counter = seen + 1;
        if (i % 7 == 0) {
          ASSERT_TRUE(lock.Unlock());
        }
        ASSERT_TRUE(lock.Unlock());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, int64_t{kThreads} * kRounds);
}

}  // namespace
}  // namespace kez
