// EventRecorder: a WriterCallback that keeps a copy of every event it gets,
// so that tests can look at what the library reported and wait for it.
// Knows nothing of the core, so that tests of the shared library use it too.
//
//   EventRecorder events;
//   KezWriterRegCallback(slot, &events);
//   ASSERT_TRUE(events.WaitForCode(WRITER_EVENT_STOPPED, 1, 5000));
//   EXPECT_EQ(events.Count(WRITER_EVENT_ERROR), 0);
//
// The data of each event is decoded by its code and copied during the call
// (pointed-to records are valid only then):
//   WRITER_EVENT_ERROR         errorInfo (the WriterErrorInfo, its text
//                              pointer kept only as hadText) and text
//   WRITER_EVENT_FILE_RECORD   eventInfo (_NVR_EVENT_INFO) and text (its path)
//   WRITER_EVENT_FILE_DELETED  deleted (DeletedFileNotice)
//   WRITER_EVENT_FILE_COMPLETED text (the path at the start) and completed
//                              (the 288-byte chunk record as it stands)
//   others                     value (the integer data)
//
// Thread safety: OnEvent may be called from any number of threads at once;
// every other member may be called while events arrive.
#ifndef TESTS_TESTSUPPORT_EVENT_RECORDER_H_
#define TESTS_TESTSUPPORT_EVENT_RECORDER_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"

namespace kez::test {

struct RecordedEvent {
  int context = 0;
  int code = 0;
  intptr_t value = 0;      // the data argument as it came
  std::thread::id thread;  // the thread that called OnEvent
  // WRITER_EVENT_ERROR
  WriterErrorInfo errorInfo = {};
  bool hadText = false;
  // ERROR, FILE_RECORD, FILE_COMPLETED: the path concerned
  std::string text;
  // WRITER_EVENT_FILE_RECORD
  _NVR_EVENT_INFO eventInfo = {};
  // WRITER_EVENT_FILE_DELETED
  DeletedFileNotice deleted = {};
  // WRITER_EVENT_FILE_COMPLETED
  WriterFileCompletedInfo completed = {};

  int errorCode() const { return errorInfo.errorCode; }
};

class EventRecorder final : public WriterCallback {
 public:
  EventRecorder() = default;
  ~EventRecorder() = default;
  EventRecorder(const EventRecorder&) = delete;
  EventRecorder& operator=(const EventRecorder&) = delete;

  int KEZ_STDCALL OnEvent(int context, int code, intptr_t data) override;

  // Called inside OnEvent (on the library's thread) after the event was
  // recorded, e.g. to block a worker or to react; null removes it.
  void SetHook(std::function<void(const RecordedEvent&)> hook);

  std::vector<RecordedEvent> Events();
  std::vector<RecordedEvent> EventsWithCode(int code);
  int Count(int code);
  int CountError(int errorCode);  // WRITER_EVENT_ERROR with that sub-code
  int Total();
  void Clear();

  // Waits until `count` events satisfy `predicate` or timeoutMs passed
  // (real time); true when they did.
  bool WaitFor(const std::function<bool(const RecordedEvent&)>& predicate,
               int count, int timeoutMs);
  bool WaitForCode(int code, int count, int timeoutMs);
  bool WaitForError(int errorCode, int count, int timeoutMs);

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<RecordedEvent> events_;
  std::function<void(const RecordedEvent&)> hook_;
};

}  // namespace kez::test

#endif  // TESTS_TESTSUPPORT_EVENT_RECORDER_H_
