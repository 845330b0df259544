// A fresh folder below $TMPDIR (or /tmp) for one test, removed with
// everything in it when the object goes away.  Uses no library code, so that
// tests of the shared library can use it.
#ifndef TESTS_TESTSUPPORT_TEMP_DIR_H_
#define TESTS_TESTSUPPORT_TEMP_DIR_H_

#include <string>

namespace kez::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + relative
  std::string Sub(const std::string& relative) const;

 private:
  std::string path_;
};

// Whole contents of a file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
void WriteWholeFile(const std::string& path, const std::string& contents);

}  // namespace kez::test

#endif  // TESTS_TESTSUPPORT_TEMP_DIR_H_
