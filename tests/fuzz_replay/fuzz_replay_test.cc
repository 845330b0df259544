// Feeds one fuzz harness every checked-in input of its own: the seeds and
// the inputs of the faults found so far.  A harness aborts on a failed
// check, so a fault that comes back fails this test with the input's name
// on the output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::filesystem::path> InputsOf(const std::string& kind) {
  std::vector<std::filesystem::path> files;
  const std::filesystem::path folder =
      std::filesystem::path(KEZ_SOURCE_DIR) / "fuzz" / kind / KEZ_FUZZER_NAME;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void Replay(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
    std::fprintf(stderr, "input %s\n", file.filename().c_str());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()),
                           bytes.size());
  }
}

TEST(KEZ_FUZZER_SUITE, SeedsRunClean) {
  const auto files = InputsOf("corpus");
  ASSERT_FALSE(files.empty()) << "no seeds for " << KEZ_FUZZER_NAME;
  Replay(files);
}

TEST(KEZ_FUZZER_SUITE, FoundFaultsStayFixed) { Replay(InputsOf("regressions")); }

}  // namespace
