// Any bytes as an INI file (what a hand edit or a cut-off copy leaves): the
// reads must not fail, and a write must keep every other key's value and
// make its own key read back.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_env.h"
#include "recycle/nvr_recycle_mgr.h"
#include "support/ini_file.h"

namespace {

// A name the file may hold and the reads look up: taken from the input,
// letters and digits only (other characters would change how a line reads).
std::string NameFrom(const std::string& text, size_t from) {
  std::string name;
  for (size_t i = from; i < text.size() && name.size() < 12; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
        (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
    } else if (!name.empty()) {
      break;
    }
  }
  return name.empty() ? "k" : name;
}

bool SameIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

kez::CNVRRecycleMgr& Manager() {
  kez::fuzz::Folder();
  static auto* manager = new kez::CNVRRecycleMgr();
  return *manager;
}

// The same bytes as the recording server's "RSConfig.ini": its storage
// groups load as well-formed groups.
void LoadStorageGroups(const uint8_t* data, size_t size) {
  kez::fuzz::WriteFile(kez::fuzz::Sub("exe/RSConfig.ini"), data, size);
  kez::CNVRRecycleMgr& mgr = Manager();
  mgr.LoadStorageGroups();
  for (const kez::StorageGroup& group : mgr.GetGroups()) {
    int32_t mask = 0;
    for (const std::string& path : group.paths) {
      if (path.empty()) kez::fuzz::Fail("a group lists an empty path");
      mask |= int32_t{1} << kez::StorageGroupBit(path);
    }
    if (mask != group.driveMask) kez::fuzz::Fail("a group's drive mask");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = kez::fuzz::Sub("exe/fuzz.ini");
  kez::fuzz::WriteFile(path, data, size);
  const std::string text(reinterpret_cast<const char*>(data), size);

  // Names that occur in the file, so that the reads find something.
  std::vector<std::pair<std::string, std::string>> probes = {
      {"setting", "Recycle_size"}, {"db3_query", "query_count"}};
  for (size_t at = 0; at < text.size() && probes.size() < 6;) {
    const size_t open = text.find('[', at);
    if (open == std::string::npos) break;
    const std::string section = NameFrom(text, open + 1);
    const size_t eq = text.find('=', open);
    const size_t lineStart =
        eq == std::string::npos ? std::string::npos : text.rfind('\n', eq);
    probes.emplace_back(section,
                        NameFrom(text, lineStart == std::string::npos
                                           ? open + 1
                                           : lineStart + 1));
    at = open + 1;
  }

  kez::IniFile ini(path);
  std::vector<std::string> before;
  for (const auto& [section, key] : probes) {
    const char* value = ini.GetString(section.c_str(), key.c_str(), "\x01");
    if (value == nullptr || std::strlen(value) > 254) {
      kez::fuzz::Fail("a read gave no text or more than 254 characters");
    }
    before.push_back(value);
    ini.GetInt(section.c_str(), key.c_str(), -7);
  }

  // Write the last probe's key; every other probe keeps its value.
  const auto& [setSection, setKey] = probes.back();
  if (!ini.SetString(setSection.c_str(), setKey.c_str(), "fuzz123")) {
    kez::fuzz::Fail("the write failed");
  }
  kez::IniFile again(path);
  if (std::strcmp(again.GetString(setSection.c_str(), setKey.c_str(), ""),
                  "fuzz123") != 0) {
    kez::fuzz::Fail("the written key does not read back");
  }
  for (size_t i = 0; i + 1 < probes.size(); ++i) {
    const auto& [section, key] = probes[i];
    if (SameIgnoringCase(section, setSection) && SameIgnoringCase(key, setKey))
      continue;
    if (before[i] !=
        again.GetString(section.c_str(), key.c_str(), "\x01")) {
      kez::fuzz::Fail("a write changed another key");
    }
  }
  LoadStorageGroups(data, size);
  return 0;
}
