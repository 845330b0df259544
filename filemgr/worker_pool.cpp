#include "filemgr/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>
#include <vector>

namespace kez {
namespace {

// A due worker that has waited this long for a pool thread wakes idle ones,
// or starts a new thread when none is idle.
constexpr uint64_t kSpreadMs = 10;
// A thread in one turn for longer than this counts as blocked: it does not
// count against kMaxBusyThreads, which bounds the threads that share the
// processors when the workers only have much to do.
constexpr uint64_t kStuckMs = 100;
constexpr size_t kMaxBusyThreads = 64;
// At a step, each thread that is awake is counted on for this many due
// workers before another idle one is woken: a few hundred short cycles are
// cheaper on one or two threads than on many.  A backlog that lasts wakes
// more (kSpreadMs).
constexpr int kWorkersPerThread = 128;
constexpr uint64_t kNever = ~uint64_t{0};

enum class JobState { kOff, kWaiting, kReady, kRunning };

struct Job {
  std::atomic<bool> woken{false};
  // The rest is guarded by Core::mutex.
  JobState state = JobState::kOff;
  WorkerTask* task = nullptr;
  Event* exited = nullptr;
  uint64_t dueMs = 0;
  uint64_t readySinceMs = 0;
  bool waited = false;
  Job* nextReady = nullptr;
};

struct PoolThread {
  std::unique_ptr<Thread> thread;
  uint64_t turnSinceMs = 0;  // 0: not in a turn
};

thread_local bool onPoolThread = false;

uint64_t Now() { return GetPlatform()->MonotonicMs(); }

// One per process, made on first use and never destroyed: host threads may
// set a wake event at any time, also while a pool ends or after it ended.
// Only the threads, the timer's event and the lists' memory come and go
// with a pool run, so that an unloaded library leaves nothing behind.
class Core {
 public:
  static Core& Instance();

  std::unique_ptr<Thread> Start(const std::shared_ptr<Job>& job,
                                WorkerTask* task, Event* exited);
  void Wake(Job* job);
  void EndIfIdle();
  int ThreadCount();

 private:
  void TimerLoop();
  void ThreadLoop(PoolThread* self);
  // REQUIRES: mutex_ held.
  bool StartRun(std::unique_lock<std::mutex>& lock);
  void StartThread(std::unique_lock<std::mutex>& lock);
  void MakeReady(Job* job, uint64_t now);
  Job* PopReady();
  // Marks up to `count` idle threads as signalled; returns how many.  The
  // caller notifies them after releasing mutex_ (Notify), so that they do
  // not wake only to wait for it.
  int SignalIdle(int count);
  void Notify(int count);
  bool MayGrow(uint64_t now) const;
  void Remove(Job* job);
  // Forgets the ended run's threads, event and lists.  REQUIRES: mutex_
  // held, every thread of the run joined.
  void ClearRun();

  std::mutex lifeMutex_;  // a run's start and end; before mutex_
  std::mutex mutex_;
  std::condition_variable idleCv_;  // pool threads wait here
  std::vector<std::shared_ptr<Job>> jobs_;
  Job* readyHead_ = nullptr;
  Job* readyTail_ = nullptr;
  int readyCount_ = 0;
  // This run's threads.  A PoolThread's address stays while the run lasts.
  std::vector<std::unique_ptr<PoolThread>> threads_;
  std::unique_ptr<Thread> timer_;
  std::unique_ptr<Event> timerWake_;  // auto-reset
  uint64_t timerDueMs_ = kNever;      // when the timer looks next
  int idle_ = 0;                      // threads waiting, not yet signalled
  int signalled_ = 0;                 // signals not yet taken
  bool stopping_ = false;
  bool running_ = false;
  uint32_t firstThreadId_ = 0;
};

Core& Core::Instance() {
  alignas(Core) static unsigned char storage[sizeof(Core)];
  static Core* core = new (storage) Core;
  return *core;
}

// The wake event of one worker: it outlives the worker's runs.
class WakeEvent final : public Event {
 public:
  explicit WakeEvent(std::shared_ptr<Job> job) : job_(std::move(job)) {}
  void Set() override {
    // Already set: the pool will look at the worker before its next wait.
    if (job_->woken.exchange(true, std::memory_order_acq_rel)) return;
    Core::Instance().Wake(job_.get());
  }
  void Reset() override { job_->woken.store(false); }
  bool Wait(uint32_t) override { return false; }
  const std::shared_ptr<Job>& job() const { return job_; }

 private:
  std::shared_ptr<Job> job_;
};

// What the file manager holds as its worker thread.
class WorkerHandle final : public Thread {
 public:
  WorkerHandle(std::shared_ptr<Job> job, Event* exited)
      : job_(std::move(job)), exited_(exited) {}
  void SetId(uint32_t id) { id_ = id; }
  bool Join(uint32_t timeoutMs) override {
    if (!exited_->Wait(timeoutMs)) return false;
    Core::Instance().EndIfIdle();
    return true;
  }
  uint32_t id() const override { return id_; }

 private:
  std::shared_ptr<Job> job_;
  Event* const exited_;
  uint32_t id_ = 0;
};

std::unique_ptr<Thread> Core::Start(const std::shared_ptr<Job>& job,
                                    WorkerTask* task, Event* exited) {
  std::lock_guard<std::mutex> life(lifeMutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (job->state != JobState::kOff) return nullptr;
  std::unique_ptr<WorkerHandle> handle;
  try {
    handle = std::make_unique<WorkerHandle>(job, exited);
    jobs_.reserve(jobs_.size() + 1);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!running_ && !StartRun(lock)) return nullptr;
  jobs_.push_back(job);  // reserved
  job->task = task;
  job->exited = exited;
  job->waited = false;
  MakeReady(job.get(), Now());
  const int woken = SignalIdle(1);
  if (woken == 0) timerWake_->Set();
  handle->SetId(firstThreadId_);
  lock.unlock();
  Notify(woken);
  return handle;
}

// Threads are started without the mutex held: a new thread's first act is
// to take it, and a platform may let the starter wait for that.
bool Core::StartRun(std::unique_lock<std::mutex>& lock) {
  timerWake_ = GetPlatform()->NewEvent(false, false);
  if (timerWake_ == nullptr) return false;
  running_ = true;
  stopping_ = false;
  lock.unlock();
  std::unique_ptr<Thread> timer =
      GetPlatform()->StartThread([this] { TimerLoop(); });
  lock.lock();
  if (timer == nullptr) {
    ClearRun();
    return false;
  }
  timer_ = std::move(timer);
  // The first thread starts with the run; the timer adds more when the
  // workers wait for one.
  StartThread(lock);
  if (threads_.empty()) {
    stopping_ = true;
    timerWake_->Set();
    lock.unlock();
    timer_->Join(kInfinite);
    lock.lock();
    ClearRun();
    return false;
  }
  firstThreadId_ = threads_.front()->thread->id();
  return true;
}

void Core::StartThread(std::unique_lock<std::mutex>& lock) {
  std::unique_ptr<PoolThread> slot;
  try {
    slot = std::make_unique<PoolThread>();
    threads_.reserve(threads_.size() + 1);
  } catch (const std::bad_alloc&) {
    return;
  }
  PoolThread* self = slot.get();
  lock.unlock();
  slot->thread = GetPlatform()->StartThread([this, self] { ThreadLoop(self); });
  lock.lock();
  if (slot->thread != nullptr) threads_.push_back(std::move(slot));
}

void Core::MakeReady(Job* job, uint64_t now) {
  job->state = JobState::kReady;
  job->readySinceMs = now;
  job->nextReady = nullptr;
  if (readyTail_ != nullptr) {
    readyTail_->nextReady = job;
  } else {
    readyHead_ = job;
  }
  readyTail_ = job;
  ++readyCount_;
}

Job* Core::PopReady() {
  Job* job = readyHead_;
  if (job == nullptr) return nullptr;
  readyHead_ = job->nextReady;
  if (readyHead_ == nullptr) readyTail_ = nullptr;
  --readyCount_;
  job->nextReady = nullptr;
  return job;
}

int Core::SignalIdle(int count) {
  const int n = std::max(0, std::min(count, idle_));
  idle_ -= n;
  signalled_ += n;
  return n;
}

void Core::Notify(int count) {
  for (int i = 0; i < count; ++i) idleCv_.notify_one();
}

bool Core::MayGrow(uint64_t now) const {
  if (threads_.size() >= jobs_.size()) return false;
  size_t busy = 0;
  for (const auto& t : threads_) {
    if (t->turnSinceMs == 0 || now - t->turnSinceMs < kStuckMs) ++busy;
  }
  return busy < kMaxBusyThreads;
}

void Core::Remove(Job* job) {
  job->state = JobState::kOff;
  job->task = nullptr;
  job->exited = nullptr;
  for (size_t i = 0; i < jobs_.size(); ++i) {
    if (jobs_[i].get() != job) continue;
    jobs_[i] = std::move(jobs_.back());
    jobs_.pop_back();
    break;
  }
}

void Core::Wake(Job* job) {
  int woken = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (job->state != JobState::kWaiting) return;  // off, or looked at soon
    MakeReady(job, Now());
    woken = SignalIdle(1);
    // With every thread busy the timer must see how long it waits.
    if (woken == 0) timerWake_->Set();
  }
  Notify(woken);
}

void Core::TimerLoop() {
  onPoolThread = true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    const uint64_t now = Now();
    uint64_t next = kNever;
    int madeReady = 0;
    for (const auto& job : jobs_) {
      if (job->state != JobState::kWaiting) continue;
      if (job->dueMs <= now) {
        MakeReady(job.get(), now);
        ++madeReady;
      } else {
        next = std::min(next, job->dueMs);
      }
    }
    int woken = 0;
    if (readyHead_ != nullptr) {
      const uint64_t waiting = now - readyHead_->readySinceMs;
      const int awake = static_cast<int>(threads_.size()) - idle_;
      int wanted = 0;
      if (madeReady > 0) {
        wanted = (readyCount_ + kWorkersPerThread - 1) / kWorkersPerThread -
                 awake;
      }
      // A backlog that lasts: half as many threads again.
      if (waiting >= kSpreadMs) wanted = std::max(wanted, 1 + awake / 2);
      woken = SignalIdle(wanted);
      if (idle_ == 0 && woken == 0 && waiting >= kSpreadMs && MayGrow(now)) {
        StartThread(lock);
        continue;  // the world moved while the thread started
      }
      next = std::min(next, now + kSpreadMs);
    }
    timerDueMs_ = next;
    lock.unlock();
    Notify(woken);
    timerWake_->Wait(next == kNever ? kInfinite
                                    : static_cast<uint32_t>(next - now));
    lock.lock();
  }
}

void Core::ThreadLoop(PoolThread* self) {
  onPoolThread = true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    Job* job = PopReady();
    if (job == nullptr) {
      ++idle_;
      idleCv_.wait(lock, [this] { return signalled_ > 0 || stopping_; });
      if (signalled_ > 0) {
        --signalled_;
      } else {
        --idle_;
      }
      continue;
    }
    job->state = JobState::kRunning;
    const bool waited = job->waited;
    job->waited = true;
    WorkerTask* task = job->task;
    self->turnSinceMs = std::max<uint64_t>(Now(), 1);
    lock.unlock();
    const bool woken = job->woken.exchange(false, std::memory_order_acq_rel);
    const uint32_t waitMs = task->WorkerTurn(waited, woken);
    lock.lock();
    self->turnSinceMs = 0;
    if (waitMs == WorkerTask::kTaskEnded) {
      Event* exited = job->exited;
      Remove(job);
      // The manager may be destroyed as soon as the event is set: nothing
      // of it is touched afterwards.
      lock.unlock();
      exited->Set();
      lock.lock();
      continue;
    }
    const uint64_t now = Now();
    if (job->woken.load(std::memory_order_acquire)) {
      // Woken during its turn: due at once, behind those already due.
      MakeReady(job, now);
      continue;
    }
    job->state = JobState::kWaiting;
    job->dueMs = now + waitMs;
    if (job->dueMs < timerDueMs_) {
      timerDueMs_ = job->dueMs;
      timerWake_->Set();
    }
  }
}

void Core::EndIfIdle() {
  // A pool thread cannot wait for itself; the next end from outside does.
  if (onPoolThread) return;
  std::lock_guard<std::mutex> life(lifeMutex_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_ || !jobs_.empty()) return;
  stopping_ = true;
  idleCv_.notify_all();
  timerWake_->Set();
  lock.unlock();
  // The timer may be starting a thread: it ends only after that one is in
  // the list, so the list is complete once the timer has ended.
  timer_->Join(kInfinite);
  for (auto& t : threads_) t->thread->Join(kInfinite);
  lock.lock();
  ClearRun();
}

void Core::ClearRun() {
  timer_.reset();
  std::vector<std::unique_ptr<PoolThread>>().swap(threads_);
  std::vector<std::shared_ptr<Job>>().swap(jobs_);
  timerWake_.reset();
  readyHead_ = readyTail_ = nullptr;
  readyCount_ = 0;
  idle_ = 0;
  signalled_ = 0;
  timerDueMs_ = kNever;
  firstThreadId_ = 0;
  running_ = false;
  stopping_ = false;
}

int Core::ThreadCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!running_) return 0;
  return static_cast<int>(threads_.size()) + 1;
}

}  // namespace

std::unique_ptr<Event> NewWorkerWakeEvent() {
  try {
    return std::make_unique<WakeEvent>(std::make_shared<Job>());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<Thread> StartPoolWorker(Event* wake, WorkerTask* task,
                                        Event* exited) {
  auto* event = dynamic_cast<WakeEvent*>(wake);
  if (event == nullptr || task == nullptr || exited == nullptr) return nullptr;
  return Core::Instance().Start(event->job(), task, exited);
}

int PoolThreadCount() { return Core::Instance().ThreadCount(); }

}  // namespace kez
