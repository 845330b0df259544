// The repair journal (recording_format.h): which files are open.
#include <cstdio>
#include <cstring>
#include <string>

#include "filemgr/byte_fields.h"
#include "filemgr/file_mgr.h"
#include "filemgr/recording_format.h"
#include "support/ini_file.h"

namespace kez {
namespace {

constexpr size_t kFormatCamera = 0;
constexpr size_t kFormatWidth = 20;
constexpr size_t kFormatHeight = 24;
constexpr size_t kFormatCodec = 32;

std::string Printed(const char* format, int value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

void CKezFileMgr::JournalOpen(int32_t streamId, const std::string& path) {
  IniFile journal(ModuleFolder() + "\\" + kJournalFileName);
  const std::string section =
      Printed(kJournalSection, Int32At(videoFormat, kFormatCamera));
  journal.SetString(section.c_str(), Printed(kJournalPathKey, streamId).c_str(),
                    path.c_str());
  journal.SetInt(section.c_str(), Printed(kJournalWidthKey, streamId).c_str(),
                 Int32At(videoFormat, kFormatWidth));
  journal.SetInt(section.c_str(), Printed(kJournalHeightKey, streamId).c_str(),
                 Int32At(videoFormat, kFormatHeight));
  journal.SetInt(section.c_str(), Printed(kJournalCodecKey, streamId).c_str(),
                 Int32At(videoFormat, kFormatCodec));
  journal.SetInt(section.c_str(), Printed(kJournalStatusKey, streamId).c_str(),
                 kJournalOpen);
}

void CKezFileMgr::JournalClose(int32_t streamId) {
  IniFile journal(ModuleFolder() + "\\" + kJournalFileName);
  const std::string section =
      Printed(kJournalSection, Int32At(videoFormat, kFormatCamera));
  journal.SetInt(section.c_str(), Printed(kJournalStatusKey, streamId).c_str(),
                 kJournalClosed);
}

}  // namespace kez
