// What every harness shares: one private folder per process, set up before
// the library's platform settings are first read, with drive d below it,
// the host executable's folder and the lock folder; and small helpers to
// take typed values out of the input.
//
// The harnesses are also compiled into the ordinary test build, where a
// replay test feeds them their checked-in inputs (fuzz/<name>/*).
#ifndef FUZZ_FUZZ_ENV_H_
#define FUZZ_FUZZ_ENV_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace kez::fuzz {

// The folder of this process (created at the first call, removed at exit).
const std::string& Folder();
// Folder() + "/" + relative.
std::string Sub(const std::string& relative);
// The Linux folder of drive d.
std::string DriveFolder();
// Writes `size` bytes to the file (replacing it); aborts on failure, which
// is the harness's fault and never the library's.
void WriteFile(const std::string& path, const uint8_t* data, size_t size);
// Removes everything below `folder`, keeping the folder.
void EmptyFolder(const std::string& folder);
bool Exists(const std::string& path);
// Removes the storage-folder list that the library keeps beside itself,
// which in a program linked with the core is beside the program: every
// input starts without the folders of the inputs before it.
void ForgetStorageFolders();

// A harness's own check failed: prints the reason and aborts, which the
// fuzzer reports as a crash with its input.
[[noreturn]] void Fail(const char* what);

// Reads the input front to back; past its end every value is 0 / empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint32_t U32() {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(Byte()) << (8 * i);
    return v;
  }
  bool Bool() { return Byte() & 1; }
  // Up to `max` bytes: a length byte, then that many bytes.
  std::string Text(size_t max) {
    size_t n = Byte();
    if (n > max) n = max;
    return Bytes(n);
  }
  std::string Bytes(size_t n) {
    if (n > size_ - pos_) n = size_ - pos_;
    std::string out(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return out;
  }
  // Copies up to `n` bytes into `out`, zero-filling the rest.
  void Fill(void* out, size_t n) {
    if (n == 0) return;
    std::memset(out, 0, n);
    size_t take = n < size_ - pos_ ? n : size_ - pos_;
    std::memcpy(out, data_ + pos_, take);
    pos_ += take;
  }
  std::string Rest() { return Bytes(size_ - pos_); }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace kez::fuzz

#endif  // FUZZ_FUZZ_ENV_H_
