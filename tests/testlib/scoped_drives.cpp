/*
 * Temporarily overrides environment variables and reloads the platform settings after each change.
 * ScopedDrives turns its drive list into one KEZ_DRIVES value and holds it through a
 * ScopedSetting, whose destructor puts the old value back.
 */
#include "testlib/scoped_drives.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>

#include "platform/platform.h"

namespace kez::test {

ScopedSetting::ScopedSetting(const char* name, const char* value)
    : name_(name) {
  // An unset variable and an empty one are told apart, so the destructor unsets the first and
  // restores the second. The value is copied because setenv may invalidate the pointer.
  const char* old = getenv(name);
  hadValue_ = old != nullptr;
  if (hadValue_) previous_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
  ReloadPlatformSettings();
}

ScopedSetting::~ScopedSetting() {
  if (hadValue_) {
    setenv(name_.c_str(), previous_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
  ReloadPlatformSettings();
}

ScopedDrives::ScopedDrives(const std::string& base, const std::string& drives)
    : base_(base) {
  size_t start = 0;
  while (start < drives.size()) {
    size_t end = drives.find(';', start);
    if (end == std::string::npos) end = drives.size();
    std::string entry = drives.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    char letter =
        static_cast<char>(std::tolower(static_cast<unsigned char>(entry[0])));
    std::string options = entry.substr(1);
    mkdir(folder(letter).c_str(), 0777);
    if (!spec_.empty()) spec_ += ';';
    // For base /t, "D;e,type=removable" becomes "d=/t/drive_d;e=/t/drive_e,type=removable".
    spec_ += std::string(1, letter) + "=" + folder(letter) + options;
  }
  setting_ = std::make_unique<ScopedSetting>("KEZ_DRIVES", spec_);
}

ScopedDrives::~ScopedDrives() = default;

std::string ScopedDrives::folder(char letter) const {
  return base_ + "/drive_" +
         std::string(1, static_cast<char>(
                            std::tolower(static_cast<unsigned char>(letter))));
}

}  // namespace kez::test
