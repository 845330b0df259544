// The threads that run the file managers' workers.
//
// Every file manager has a worker: a loop that waits up to 200 ms (or until
// intake wakes it), runs a flush cycle, and ends with a final cycle when
// the manager stops.  Giving each worker a thread of its own makes a
// recorder of a few hundred cameras wake a few hundred threads five times
// a second, each on cold caches to write a few pages; the wake-ups then
// cost more than the writing.  So the workers are tasks of one process-wide
// pool instead: a timer thread finds the workers whose wait is over and a
// few pool threads run their turns one after another.
//
// A worker that blocks (a slow disk, a database that is busy, a host
// callback that takes its time) must not hold up the others, and a backlog
// (hosts sending faster than real time) wants more than one processor:
// when a due worker has waited 10 ms for a pool thread, idle threads are
// woken, or, when none is idle, the pool starts another, up to one per
// worker (the thread-per-worker recorder it replaces).  Threads stay until
// the last worker has ended; then the pool ends and joins them all, and the
// next worker starts a new pool.
//
// Time comes from the platform (MonotonicMs) and the timer waits on a
// platform event, so that a platform with a virtual clock drives the
// workers' waits as it drove their own threads' waits.
//
// Thread safety: every operation may be called from any thread.  A worker's
// turns never overlap; turns of different workers run in parallel.
#ifndef FILEMGR_WORKER_POOL_H_
#define FILEMGR_WORKER_POOL_H_

#include <cstdint>
#include <memory>

#include "platform/platform.h"

namespace kez {

// What a worker does in one turn.  Implemented by the file manager.
class WorkerTask {
 public:
  WorkerTask() = default;
  WorkerTask(const WorkerTask&) = delete;
  WorkerTask& operator=(const WorkerTask&) = delete;
  virtual ~WorkerTask() = default;

  // Called when the worker's wait is over.  `waited` is false for the
  // first turn (nothing was waited for yet), `woken` whether the wake
  // event was set since the previous turn (the event is cleared before the
  // call).  Returns how many ms to wait before the next turn, or kTaskEnded
  // when the worker has ended; it is then never called again.
  virtual uint32_t WorkerTurn(bool waited, bool woken) = 0;

  static constexpr uint32_t kTaskEnded = 0xFFFFFFFFu;
};

// The wake event of a worker, made once per file manager and kept while
// the manager lives, so that a host thread that stores a frame after the
// worker ended still finds it (setting it then does nothing).  Set wakes
// the worker early; Reset clears the event; Wait is not supported (false).
// Null when out of memory.
std::unique_ptr<Event> NewWorkerWakeEvent();

// Starts `task` as a pool worker woken by `wake` (made by
// NewWorkerWakeEvent, not in use by another running worker).  Its first
// turn comes at once.  `exited` (a manual-reset platform event) is set
// after the last turn.  The returned handle's Join waits up to timeoutMs
// for that; destroying the handle of a running worker leaves it running.
// Null when the pool cannot start (no thread, no memory).  task and exited
// must outlive the worker's end.
std::unique_ptr<Thread> StartPoolWorker(Event* wake, WorkerTask* task,
                                        Event* exited);

// The pool's threads now (the timer included), 0 when no pool runs.
int PoolThreadCount();

}  // namespace kez

#endif  // FILEMGR_WORKER_POOL_H_
