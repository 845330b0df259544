// Private-profile INI files, as the Windows functions of that name read and
// write them: sections and keys compared without regard to case, blanks
// around names ignored, integers parsed like GetPrivateProfileInt ("12abc"
// is 12, "abc" is 0), values cut at 254 characters, a missing file or key
// giving the default.  A write creates the file and the section when they
// are missing and keeps every other line of the file.
//
// Writes never lose data: the new file replaces the old one atomically, so a
// crash leaves the old or the new contents, and writers of the same file in
// one process or several are serialised, so none loses another's keys.
//
// One IniFile belongs to one operation (not shared between threads); any
// number of IniFile objects may work on the same file at once.
#ifndef SUPPORT_INI_FILE_H_
#define SUPPORT_INI_FILE_H_

#include <string>
#include <vector>

namespace kez {

class IniFile {
 public:
  // `path`: full path of the INI file (Windows or Linux form, mapped by the
  // platform layer); at most 255 characters are kept.
  explicit IniFile(const std::string& path);
  ~IniFile();
  IniFile(const IniFile&) = delete;
  IniFile& operator=(const IniFile&) = delete;

  int GetInt(const char* section, const char* key, int defaultValue);
  // The key's text (at most 254 characters) or `defaultValue`.  The result
  // stays valid until the next GetString on this object.
  const char* GetString(const char* section, const char* key,
                        const char* defaultValue);
  // Writes the number in decimal ("%d").  True on success.
  bool SetInt(const char* section, const char* key, int value);
  // Writes the text unchanged.  True on success.
  bool SetString(const char* section, const char* key, const char* value);

  // Several keys (of any sections) in one replacement of the file, in the
  // order given, leaving it as that many SetString calls would; an entry
  // whose section or key SetString would refuse is left out.  True when
  // the file was written.
  struct Entry {
    std::string section;
    std::string key;
    std::string value;
  };
  bool SetValues(const std::vector<Entry>& entries);

  const char* path() const { return path_; }

 private:
  char path_[256];
  char* value_;  // 256-byte buffer of the last GetString
};

}  // namespace kez

#endif  // SUPPORT_INI_FILE_H_
