// The eight exports as a host sees them: a fresh copy of the shared library
// per test, the slot registry's results, callbacks, commands, and slots or
// pointers a host should never pass.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "KezLocalWriter.h"
#include "testsupport/event_recorder.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"
#include "writer_api/exports/loaded_library.h"

namespace kez::test {
namespace {

using ::testing::UnorderedElementsAre;

// Each test runs on a new fixture, and with it a new library copy with an empty registry, which is
// why the tests can assert slot numbers as literals.
class ExportsTest : public ::testing::Test {
 protected:
  ExportsTest() : lib_(temp_) {}

  // Declared before lib_ because members are built in declaration order and lib_ needs these
  // folders in its constructor. Destruction runs the other way, so the library is unloaded before
  // its folder's owner goes.
  TempDir temp_;
  LoadedLibrary lib_;
};

TEST_F(ExportsTest, SlotsStartAtOneAndAreReused) {
  int first = -1, second = -1;
  EXPECT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER, &first), 1);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(lib_.Connect(WRITER_TYPE_BACKUP, &second), 2);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(lib_.disconnect(1), 1);
  // Slot 1 is free and 2 still taken, so the lowest free number is handed out again, here to the
  // other writer type. With 1 and 2 both taken, the next connect gets 3.
  EXPECT_EQ(lib_.Connect(WRITER_TYPE_BACKUP), 1);
  EXPECT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 3);
  for (int slot : {1, 2, 3}) EXPECT_EQ(lib_.disconnect(slot), 1);
  EXPECT_TRUE(lib_.Logged("KezWriterConnect in\n"));
}

TEST_F(ExportsTest, AllSlotsTakenRefusesEitherType) {
  // Odd numbers become recording-server writers and even ones backup writers, so both types draw
  // on the same 255 slots.
  for (int i = 1; i <= 255; ++i) {
    ASSERT_EQ(lib_.Connect(i % 2 == 0 ? WRITER_TYPE_BACKUP
                                      : WRITER_TYPE_RECORDING_SERVER),
              i);
  }
  for (int type : {WRITER_TYPE_BACKUP, WRITER_TYPE_RECORDING_SERVER}) {
    // The preset 5 differs from the expected -1, which shows that a refused connect writes the out
    // pointer as well as returning -1.
    int slot = 5;
    EXPECT_EQ(lib_.Connect(type, &slot), -1);
    EXPECT_EQ(slot, -1);
  }
  // A freed slot in the middle is the next one handed out.
  EXPECT_EQ(lib_.disconnect(100), 1);
  EXPECT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 100);
  for (int i = 1; i <= 255; ++i) EXPECT_EQ(lib_.disconnect(i), 1);
  // With every slot free again, numbering restarts at 1 instead of continuing after the last slot
  // handed out.
  EXPECT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  lib_.disconnect(1);
}

TEST_F(ExportsTest, UnknownTypeTakesNoSlot) {
  for (int type : {0, 2, 3, 5, -1, INT_MAX}) {
    int slot = 9;
    EXPECT_EQ(lib_.Connect(type, &slot), -1) << type;
    EXPECT_EQ(slot, -1) << type;
  }
  // Getting slot 1 here proves that none of the refused types used up a slot.
  EXPECT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  lib_.disconnect(1);
}

TEST_F(ExportsTest, NullOutPointersAreNotWritten) {
  // The raw export is called because the Connect helper replaces a null outSlot with a local
  // variable, so the library would not see the null.
  EXPECT_EQ(lib_.connect(0, 0, 0, nullptr, nullptr, 0,
                         WRITER_TYPE_RECORDING_SERVER, nullptr),
            1);
  // Type 9 is refused too, and with no out pointer the result is the only place the -1 can appear.
  EXPECT_EQ(lib_.connect(0, 0, 0, nullptr, nullptr, 0, 9, nullptr), -1);
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  std::strcpy(descriptor.fileName, "event20230529140509003.avi");
  // No storage folder yet: the open fails, and says so in its result.
  EXPECT_EQ(lib_.open(1, &descriptor, nullptr), -1);
  EXPECT_EQ(lib_.open(1, nullptr, nullptr), -1);
  EXPECT_EQ(lib_.send(1, 0, nullptr, nullptr), 0);
  EXPECT_EQ(lib_.status(1, WRITER_STATUS_WRITE_RATE, nullptr), 1);
  lib_.disconnect(1);
}

TEST_F(ExportsTest, NegativeStreamOrSlotSendsNothing) {
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_BACKUP), 2);
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  for (int slot : {1, 2}) {
    // A negative stream is refused with 0 on both writer types, although the header is valid and
    // the slot is connected.
    EXPECT_EQ(lib_.send(slot, -1, &header, nullptr), 0);
    EXPECT_EQ(lib_.close(slot, -1), 0);
  }
  EXPECT_EQ(lib_.send(-1, 0, &header, nullptr), 0);
  EXPECT_EQ(lib_.close(-1, 0), 0);
  // A backup slot answers 1 for a valid stream whatever became of the frame.
  EXPECT_EQ(lib_.send(2, 0, &header, nullptr), 1);
  EXPECT_EQ(lib_.close(2, 0), 1);
  lib_.disconnect(1);
  lib_.disconnect(2);
}

TEST_F(ExportsTest, RegisteringACallbackAnnouncesItOnce) {
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  // The second slot is the one under test: its number 2 differs from the constant context 1
  // checked below, whereas with slot 1 the two could not be told apart.
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 2);
  EventRecorder events;
  EXPECT_EQ(lib_.regCallback(2, &events), 1);
  // Synchronously, on the calling thread, before the export returned.
  ASSERT_EQ(events.Total(), 1);
  const RecordedEvent registered = events.Events()[0];
  EXPECT_EQ(registered.context, 2);
  EXPECT_EQ(registered.code, WRITER_EVENT_CALLBACK_REGISTERED);
  EXPECT_EQ(registered.value, 0);
  EXPECT_EQ(registered.thread, std::this_thread::get_id());

  // A null registration still answers 1, but it raises no announcement and does not replace the
  // object stored before.
  EXPECT_EQ(lib_.regCallback(2, nullptr), 1);
  EXPECT_EQ(events.Total(), 1);
  // The stored object stays: the disconnect reports to it, with context 1
  // (every event of a recording-server writer's file manager).
  lib_.disconnect(2);
  // The stop event is waited for, so the checks below do not depend on it having arrived by the
  // time disconnect returned.
  ASSERT_TRUE(events.WaitForCode(WRITER_EVENT_STOPPED, 1, 5000));
  EXPECT_EQ(events.EventsWithCode(WRITER_EVENT_STOPPED)[0].value, 2);
  EXPECT_EQ(events.EventsWithCode(WRITER_EVENT_STOPPED)[0].context, 1);
  // One registration and one stop: the null registration added nothing.
  EXPECT_EQ(events.Total(), 2);
  lib_.disconnect(1);
}

TEST_F(ExportsTest, CallbackForAFreeSlotIsNotCalled) {
  EventRecorder events;
  // Answers 1 although nothing is connected. The object is not kept for a later writer either: the
  // connect and disconnect that follow report nothing to it.
  EXPECT_EQ(lib_.regCallback(1, &events), 1);
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  lib_.disconnect(1);
  EXPECT_EQ(lib_.regCallback(1, &events), 1);
  EXPECT_EQ(events.Total(), 0);
}

TEST_F(ExportsTest, ReservedAlwaysAnswersZero) {
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  KDInfo keepDays;
  std::memset(&keepDays, 0, sizeof keepDays);
  // One connected slot, two without a writer and a negative one. Since the answer is 0 for all of
  // them, a host cannot tell from the result whether a command took effect.
  for (int slot : {1, 0, 77, -3}) {
    for (int command : {-1, 0, 1, 2, 3, 4, 5, 6, 1000}) {
      EXPECT_EQ(lib_.reserved(slot, command, nullptr), 0);
    }
    EXPECT_EQ(lib_.reserved(slot, KEZ_WRITER_SET_KEEPDAYS, &keepDays), 0);
    EXPECT_EQ(lib_.reserved(slot, 42, &keepDays), 0);
  }
  lib_.disconnect(1);
}

TEST_F(ExportsTest, DisconnectOfANeverConnectedSlotChangesNothing) {
  EXPECT_EQ(lib_.disconnect(1), 1);
  EXPECT_EQ(lib_.disconnect(255), 1);
  // Disconnecting free slots answered 1 but left the registry as it was, so the first connect
  // still gets slot 1.
  EXPECT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  lib_.disconnect(1);
}

// Slots a host never got from connect: no table is indexed with them.
TEST_F(ExportsTest, SlotsOutsideTheTables) {
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  EventRecorder events;
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  KDInfo keepDays;
  std::memset(&keepDays, 0, sizeof keepDays);
  for (int slot : {-1, -511, -512, -100000, INT_MIN, 0, 256, 511, 512, 513,
                   100000, INT_MAX}) {
    SCOPED_TRACE(slot);
    const bool negative = slot < 0;
    EXPECT_EQ(lib_.disconnect(slot), 1);
    // The expected results split on the sign of the slot. For -1, open, send and close answer 0.
    // For 256, send and close answer 1 and open returns the value it finds in the stream variable,
    // here 77. In both cases the variable keeps its 77.
    int stream = 77;
    EXPECT_EQ(lib_.open(slot, &descriptor, &stream), negative ? 0 : 77);
    EXPECT_EQ(stream, 77);
    EXPECT_EQ(lib_.send(slot, 0, &header, nullptr), negative ? 0 : 1);
    EXPECT_EQ(lib_.close(slot, 0), negative ? 0 : 1);
    EXPECT_EQ(lib_.regCallback(slot, &events), 1);
    // The preset 99 shows that status answers 1 without writing the output, so the result alone
    // does not tell a host that the value is valid.
    int64_t out = 99;
    EXPECT_EQ(lib_.status(slot, WRITER_STATUS_BYTES_WRITTEN, &out), 1);
    EXPECT_EQ(out, 99);
    EXPECT_EQ(lib_.reserved(slot, KEZ_WRITER_SET_KEEPDAYS, &keepDays), 0);
  }
  // Every registration above answered 1, yet none was announced.
  EXPECT_EQ(events.Total(), 0);
  lib_.disconnect(1);
}

TEST_F(ExportsTest, OpenOnAFreedSlotLeavesTheStreamUntouched) {
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  lib_.disconnect(1);
  StreamDescriptor descriptor;
  std::memset(&descriptor, 0, sizeof descriptor);
  // Slot 1 is a valid number whose writer is gone. Open hands back the caller's own 13, so the
  // result looks like a stream number though no stream was opened.
  int stream = 13;
  EXPECT_EQ(lib_.open(1, &descriptor, &stream), 13);
  EXPECT_EQ(stream, 13);
  FrameHeader header;
  std::memset(&header, 0, sizeof header);
  EXPECT_EQ(lib_.send(1, 0, &header, nullptr), 1);
  EXPECT_EQ(lib_.close(1, 0), 1);
}

TEST_F(ExportsTest, StatusOfARecordingServerSlot) {
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  ASSERT_EQ(lib_.Connect(WRITER_TYPE_BACKUP), 2);
  int64_t rate = 99, bytes = 99, backup = 99;
  EXPECT_EQ(lib_.status(1, WRITER_STATUS_WRITE_RATE, &rate), 1);
  EXPECT_EQ(rate, 0);  // the first rate query only starts the interval
  EXPECT_EQ(lib_.status(1, WRITER_STATUS_BYTES_WRITTEN, &bytes), 1);
  EXPECT_EQ(bytes, 0);
  // A backup slot answers 1 as well but leaves the output alone, so 99 remains where the recording
  // server wrote 0.
  EXPECT_EQ(lib_.status(2, WRITER_STATUS_WRITE_RATE, &backup), 1);
  EXPECT_EQ(backup, 99);
  lib_.disconnect(1);
  lib_.disconnect(2);
}

// Waits for the thread count to reach `count` (an ended thread may take a
// moment to leave /proc, longer on a busy machine).
bool ThreadCountBecomes(int count) {
  return test::WaitForCondition([count] { return ThreadCount() == count; });
}

TEST(LoadingTest, LoadingAndConfiguringStartNoThread) {
  TempDir temp;
  // The baseline has to be taken before the library is loaded. That is why this test does not use
  // ExportsTest, whose constructor loads it before the test body runs.
  const int before = ThreadCount();
  LoadedLibrary lib(temp);
  KDInfo keepDays;
  std::memset(&keepDays, 0, sizeof keepDays);
  lib.reserved(0, KEZ_WRITER_SET_KEEPDAYS, &keepDays);
  EXPECT_TRUE(ThreadCountBecomes(before));
  ASSERT_EQ(lib.Connect(WRITER_TYPE_RECORDING_SERVER), 1);
  // The writer's worker runs on the worker pool, which starts with its
  // timer and one thread (a sanitizer may add a thread of its own).
  constexpr int kPoolThreads = 2;
  const int withWorker = ThreadCount();
  // A lower bound, because an extra thread may appear: starting from 1 thread, 3 or more are
  // accepted.
  EXPECT_GE(withWorker, before + kPoolThreads);
  lib.disconnect(1);
  // Measured from withWorker and not from before, so an extra thread that stays is tolerated. With
  // 1 thread before and 4 with the worker, the count must fall to 2. The library is still loaded
  // here, so the pool has to end with its last writer and not with dlclose.
  EXPECT_TRUE(ThreadCountBecomes(withWorker - kPoolThreads));
}

// ---- The library's dynamic symbol table.

template <typename Ehdr, typename Shdr, typename Sym>
std::set<std::string> DefinedSymbols(const std::string& image) {
  std::set<std::string> names;
  const auto* header = reinterpret_cast<const Ehdr*>(image.data());
  // The size is tested first so that e_shoff is read only from a complete header. An offset of 0
  // means the file has no section table.
  if (image.size() < sizeof(Ehdr) || header->e_shoff == 0) return names;
  const auto* sections =
      reinterpret_cast<const Shdr*>(image.data() + header->e_shoff);
  for (int i = 0; i < header->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    // For a symbol table section, sh_link is the index of the section holding its names; st_name
    // below is a byte offset into that section.
    const Shdr& strings = sections[sections[i].sh_link];
    const char* text = image.data() + strings.sh_offset;
    const auto* symbols =
        reinterpret_cast<const Sym*>(image.data() + sections[i].sh_offset);
    const size_t count = sections[i].sh_size / sizeof(Sym);
    // Entry 0 of an ELF symbol table is the reserved null symbol.
    for (size_t s = 1; s < count; ++s) {
      // The upper four bits of st_info hold the binding and the lower four the type: 0x12 gives 1,
      // STB_GLOBAL, for a function.
      const int binding = symbols[s].st_info >> 4;
      // Undefined entries are imports from other libraries, not exports.
      if (symbols[s].st_shndx == SHN_UNDEF) continue;
      // Weak definitions count too, since other modules can bind to them just as to global ones.
      if (binding != STB_GLOBAL && binding != STB_WEAK) continue;
      names.insert(text + symbols[s].st_name);
    }
  }
  return names;
}

TEST(SharedLibraryTest, ExportsExactlyTheEightFunctions) {
  const std::string image = ReadWholeFile(KEZ_LIBRARY_PATH);
  // Guarantees that the magic bytes and the class byte read below lie inside the image. The class
  // then selects the 64-bit or 32-bit structures.
  ASSERT_GT(image.size(), size_t{EI_NIDENT});
  ASSERT_EQ(std::memcmp(image.data(), ELFMAG, SELFMAG), 0);
  const std::set<std::string> names =
      image[EI_CLASS] == ELFCLASS64
          ? DefinedSymbols<Elf64_Ehdr, Elf64_Shdr, Elf64_Sym>(image)
          : DefinedSymbols<Elf32_Ehdr, Elf32_Shdr, Elf32_Sym>(image);
  // Fails on an additional name as well as on a missing one, so a helper symbol that becomes
  // visible by accident is caught here.
  EXPECT_THAT(names, UnorderedElementsAre(
                         "KezWriterConnect", "KezWriterDisconnect",
                         "KezWriterOpenDataStream", "KezWriterSendData",
                         "KezWriterCloseDataStream", "KezWriterRegCallback",
                         "KezWriterGetWriterStatus", "KezWriterReserved"));
}

}  // namespace
}  // namespace kez::test
