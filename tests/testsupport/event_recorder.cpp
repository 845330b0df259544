/*
 * Stores a self-contained copy of each reported event in one list guarded by mutex_, and answers
 * queries and waits from that list. OnEvent decodes the data by event code, appends the copy,
 * wakes the waiters and then runs the hook. The code and error waits are predicates handed to
 * WaitFor, and the filtered queries work on a snapshot.
 */
#include "testsupport/event_recorder.h"

#include <chrono>
#include <cstring>

namespace kez::test {

int KEZ_STDCALL EventRecorder::OnEvent(int context, int code, intptr_t data) {
  RecordedEvent event;
  event.context = context;
  event.code = code;
  event.value = data;
  event.thread = std::this_thread::get_id();
  const void* pointer = reinterpret_cast<const void*>(data);
  switch (code) {
    case WRITER_EVENT_ERROR:
      if (pointer != nullptr) {
        std::memcpy(&event.errorInfo, pointer, sizeof event.errorInfo);
        event.hadText = event.errorInfo.text != nullptr;
        if (event.hadText) {
          // At most 260 bytes are read, so a longer text is cut there and a missing terminator is
          // not run past.
          event.text.assign(event.errorInfo.text,
                            strnlen(event.errorInfo.text, 260));
        }
        // The caller's pointer is valid only during this call, so the stored copy must not keep
        // it.
        event.errorInfo.text = nullptr;
      }
      break;
    case WRITER_EVENT_FILE_RECORD:
      if (pointer != nullptr) {
        std::memcpy(&event.eventInfo, pointer, sizeof event.eventInfo);
        if (event.eventInfo.path != nullptr) {
          event.text.assign(event.eventInfo.path,
                            strnlen(event.eventInfo.path, 260));
        }
        event.eventInfo.path = nullptr;
      }
      break;
    case WRITER_EVENT_FILE_DELETED:
      if (pointer != nullptr)
        std::memcpy(&event.deleted, pointer, sizeof event.deleted);
      break;
    case WRITER_EVENT_FILE_COMPLETED:
      if (pointer != nullptr) {
        std::memcpy(&event.completed, pointer, sizeof event.completed);
        event.text.assign(event.completed.path,
                          strnlen(event.completed.path, 260));
      }
      break;
    default:
      break;
  }
  std::function<void(const RecordedEvent&)> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    // The hook is copied under the lock and called after it is released, so it may use the
    // recorder itself, and a blocking hook holds up only its own thread.
    hook = hook_;
  }
  arrived_.notify_all();
  if (hook) hook(event);
  return 0;
}

void EventRecorder::SetHook(std::function<void(const RecordedEvent&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A call already past the copy in OnEvent may still run the previous hook after this returns.
  hook_ = std::move(hook);
}

std::vector<RecordedEvent> EventRecorder::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> EventRecorder::EventsWithCode(int code) {
  std::vector<RecordedEvent> matching;
  for (const RecordedEvent& event : Events()) {
    if (event.code == code) matching.push_back(event);
  }
  return matching;
}

int EventRecorder::Count(int code) {
  return static_cast<int>(EventsWithCode(code).size());
}

int EventRecorder::CountError(int errorCode) {
  int n = 0;
  for (const RecordedEvent& event : EventsWithCode(WRITER_EVENT_ERROR)) {
    if (event.errorCode() == errorCode) ++n;
  }
  return n;
}

int EventRecorder::Total() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(events_.size());
}

void EventRecorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

bool EventRecorder::WaitFor(
    const std::function<bool(const RecordedEvent&)>& predicate, int count,
    int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Events recorded before the call count too, and the whole list is counted afresh at each
  // wake-up. The predicate runs with mutex_ held, so it must not call the recorder's members.
  return arrived_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    int n = 0;
    for (const RecordedEvent& event : events_) {
      if (predicate(event)) ++n;
    }
    return n >= count;
  });
}

bool EventRecorder::WaitForCode(int code, int count, int timeoutMs) {
  return WaitFor([code](const RecordedEvent& e) { return e.code == code; },
                 count, timeoutMs);
}

bool EventRecorder::WaitForError(int errorCode, int count, int timeoutMs) {
  return WaitFor(
      [errorCode](const RecordedEvent& e) {
        return e.code == WRITER_EVENT_ERROR && e.errorCode() == errorCode;
      },
      count, timeoutMs);
}

}  // namespace kez::test
