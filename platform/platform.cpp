// The replaceable platform pointer and the printf-style debug helper.
#include "platform/platform.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace kez {
namespace {

// Tests install their platform before the code under test starts threads,
// but the library's threads may read it at any time.
std::atomic<Platform*> installed{nullptr};

// Trivially destructible, so that the runtime never destroys them itself.
constexpr int kMaxModuleObjects = 32;
std::mutex moduleObjectsMutex;
void (*moduleReleases[kMaxModuleObjects])() = {};
int moduleReleaseCount = 0;  // GUARDED_BY(moduleObjectsMutex)

}  // namespace

KEZ_FRAME_PATH Platform* GetPlatform() {
  Platform* platform = installed.load(std::memory_order_acquire);
  return platform != nullptr ? platform : Platform::Default();
}

void SetPlatform(Platform* platform) {
  installed.store(platform, std::memory_order_release);
}

void AtModuleRelease(void (*release)()) {
  std::lock_guard<std::mutex> lock(moduleObjectsMutex);
  // More objects than places would only be left unreleased.
  if (moduleReleaseCount < kMaxModuleObjects) {
    moduleReleases[moduleReleaseCount++] = release;
  }
}

void ReleaseModuleObjects() {
  for (;;) {
    void (*release)() = nullptr;
    {
      std::lock_guard<std::mutex> lock(moduleObjectsMutex);
      if (moduleReleaseCount == 0) return;
      release = moduleReleases[--moduleReleaseCount];
    }
    release();
  }
}

void DebugLog(const char* format, ...) {
  char small[512];
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int needed = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (needed < 0) {
    va_end(again);
    return;
  }
  if (static_cast<size_t>(needed) < sizeof small) {
    va_end(again);
    GetPlatform()->DebugOutput(std::string(small, static_cast<size_t>(needed)));
    return;
  }
  std::string text(static_cast<size_t>(needed) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.resize(static_cast<size_t>(needed));
  GetPlatform()->DebugOutput(text);
}

}  // namespace kez
