// Private-profile INI files over the platform layer.  A read parses the
// whole file (it is replaced atomically, so a read sees one version of it);
// a write is a read-modify-write through Platform::UpdateFile, which
// serialises writers of the same file in every thread and process.
#include "support/ini_file.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/ascii_util.h"
#include "platform/platform.h"

namespace kez {
namespace {

constexpr size_t kMaxValue = 254;
constexpr size_t kValueBuffer = 256;

enum class LineKind { kBlank, kSection, kKey };

struct Line {
  std::string text;  // without its line end
  LineKind kind = LineKind::kBlank;
  std::string name;   // section or key name, trimmed
  std::string value;  // key value, trimmed
};

Line Classify(std::string text) {
  Line line;
  std::string trimmed = TrimBlanks(text);
  if (!trimmed.empty() && trimmed[0] == '[') {
    line.kind = LineKind::kSection;
    size_t close = trimmed.find(']');
    line.name = TrimBlanks(trimmed.substr(
        1, close == std::string::npos ? std::string::npos : close - 1));
  } else if (!trimmed.empty()) {
    line.kind = LineKind::kKey;
    size_t eq = trimmed.find('=');
    line.name = TrimBlanks(trimmed.substr(0, eq));
    if (eq != std::string::npos)
      line.value = TrimBlanks(trimmed.substr(eq + 1));
  }
  line.text = std::move(text);
  return line;
}

struct Document {
  std::string bom;
  std::string newline =
      "\r\n";  // what Windows writes; a file's own style is kept
  std::vector<Line> lines;
};

Document Parse(const std::string& contents) {
  Document doc;
  size_t pos = 0;
  if (contents.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    doc.bom = contents.substr(0, 3);
    pos = 3;
  }
  size_t firstBreak = contents.find('\n', pos);
  if (firstBreak != std::string::npos) {
    doc.newline =
        firstBreak > pos && contents[firstBreak - 1] == '\r' ? "\r\n" : "\n";
  }
  while (pos < contents.size()) {
    size_t end = contents.find('\n', pos);
    size_t next = end == std::string::npos ? contents.size() : end + 1;
    if (end == std::string::npos) end = contents.size();
    size_t textEnd = end;
    if (textEnd > pos && contents[textEnd - 1] == '\r') --textEnd;
    doc.lines.push_back(Classify(contents.substr(pos, textEnd - pos)));
    pos = next;
  }
  return doc;
}

std::string Serialize(const Document& doc) {
  std::string out = doc.bom;
  for (const auto& line : doc.lines) {
    out += line.text;
    out += doc.newline;
  }
  return out;
}

bool FindValue(const Document& doc, const std::string& section,
               const std::string& key, std::string* value) {
  bool inSection = false;
  for (const auto& line : doc.lines) {
    if (line.kind == LineKind::kSection) {
      inSection = EqualsIgnoreCase(line.name, section);
    } else if (inSection && line.kind == LineKind::kKey &&
               EqualsIgnoreCase(line.name, key)) {
      *value = line.value;
      // A value in matching quotes is given without them.
      if (value->size() >= 2 && ((*value)[0] == '"' || (*value)[0] == '\'') &&
          value->back() == (*value)[0]) {
        *value = value->substr(1, value->size() - 2);
      }
      return true;
    }
  }
  return false;
}

// Sets (value non-null) or removes (value null) the key; removes the whole
// section when key is null.  False when nothing changes.
bool Edit(Document* doc, const std::string& section, const char* key,
          const char* value) {
  auto& lines = doc->lines;
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].kind == LineKind::kSection &&
        EqualsIgnoreCase(lines[i].name, section)) {
      header = i;
      break;
    }
  }
  if (header == lines.size()) {
    if (key == nullptr || value == nullptr) return false;
    lines.push_back(Classify("[" + section + "]"));
    lines.push_back(Classify(TrimBlanks(key) + "=" + value));
    return true;
  }
  size_t end = header + 1;
  while (end < lines.size() && lines[end].kind != LineKind::kSection) ++end;
  if (key == nullptr) {
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header),
                lines.begin() + static_cast<std::ptrdiff_t>(end));
    return true;
  }
  const std::string name = TrimBlanks(key);
  size_t lastContent = header;
  for (size_t i = header + 1; i < end; ++i) {
    if (lines[i].kind == LineKind::kBlank) continue;
    lastContent = i;
    if (lines[i].kind == LineKind::kKey &&
        EqualsIgnoreCase(lines[i].name, name)) {
      if (value == nullptr) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        lines[i] = Classify(lines[i].name + "=" + value);
      }
      return true;
    }
  }
  if (value == nullptr) return false;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastContent + 1),
               Classify(name + "=" + value));
  return true;
}

// Names that would change the structure of the file are refused.
bool ValidName(const char* name, const char* forbidden) {
  if (name == nullptr) return false;
  if (std::strpbrk(name, "\r\n") != nullptr ||
      std::strpbrk(name, forbidden) != nullptr)
    return false;
  return !TrimBlanks(name).empty();
}

// The GetPrivateProfileInt rule: blanks, a sign, then digits in the base a
// prefix gives ("0x" hex, "0o" octal, "0b" binary, else decimal), up to the
// first character that is not one; 32-bit arithmetic that wraps.
int ParseProfileInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+'))
    negative = text[i++] == '-';
  unsigned base = 10;
  if (i + 1 < text.size() && text[i] == '0') {
    char p = LowerAscii(text[i + 1]);
    if (p == 'x') base = 16;
    if (p == 'o') base = 8;
    if (p == 'b') base = 2;
    if (base != 10) i += 2;
  }
  uint32_t result = 0;
  for (; i < text.size(); ++i) {
    char c = LowerAscii(text[i]);
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    if (digit >= base) break;
    result = result * base + digit;
  }
  if (negative) result = 0u - result;
  return static_cast<int>(result);
}

}  // namespace

IniFile::IniFile(const std::string& path)
    : value_(static_cast<char*>(std::calloc(kValueBuffer, 1))) {
  std::memset(path_, 0, sizeof path_);
  std::memcpy(path_, path.data(), std::min(path.size(), sizeof path_ - 1));
}

IniFile::~IniFile() { std::free(value_); }

namespace {

// The file's contents; empty when it is missing or cannot be read.
std::string ReadAll(const char* path) {
  std::unique_ptr<File> file;
  if (!GetPlatform()->NewFile(path, OpenMode::kRead, &file).ok()) return {};
  std::string contents;
  char buffer[8192];
  for (;;) {
    size_t got = 0;
    if (!file->Read(buffer, sizeof buffer, &got).ok()) return {};
    if (got == 0) break;
    contents.append(buffer, got);
  }
  return contents;
}

bool Lookup(const char* path, const char* section, const char* key,
            std::string* value) {
  if (section == nullptr || key == nullptr) return false;
  Document doc = Parse(ReadAll(path));
  return FindValue(doc, TrimBlanks(section), TrimBlanks(key), value);
}

bool Write(const char* path, const char* section, const char* key,
           const char* value) {
  if (!ValidName(section, "]") || (key != nullptr && !ValidName(key, "=[")))
    return false;
  // A line break in a value would add lines (keys, sections) of its own;
  // the value ends at the first one.
  std::string text;
  if (value != nullptr) text.assign(value, std::strcspn(value, "\r\n"));
  const std::string sectionName = TrimBlanks(section);
  Status status = GetPlatform()->UpdateFile(path, [&](std::string* contents) {
    Document doc = Parse(*contents);
    if (!Edit(&doc, sectionName, key,
              value != nullptr ? text.c_str() : nullptr))
      return false;
    *contents = Serialize(doc);
    return true;
  });
  return status.ok();
}

}  // namespace

int IniFile::GetInt(const char* section, const char* key, int defaultValue) {
  std::string value;
  if (!Lookup(path_, section, key, &value) || value.empty())
    return defaultValue;
  return ParseProfileInt(value.substr(0, kMaxValue));
}

const char* IniFile::GetString(const char* section, const char* key,
                               const char* defaultValue) {
  static char empty[1] = "";
  if (value_ == nullptr) return defaultValue != nullptr ? defaultValue : empty;
  std::memset(value_, 0, kValueBuffer - 1);
  std::string value;
  if (!Lookup(path_, section, key, &value))
    value = defaultValue != nullptr ? defaultValue : "";
  std::memcpy(value_, value.data(), std::min(value.size(), kMaxValue));
  return value_;
}

bool IniFile::SetInt(const char* section, const char* key, int value) {
  return Write(path_, section, key, std::to_string(value).c_str());
}

bool IniFile::SetString(const char* section, const char* key,
                        const char* value) {
  return Write(path_, section, key, value);
}

bool IniFile::SetValues(const std::vector<Entry>& entries) {
  std::vector<Entry> valid;
  for (const Entry& e : entries) {
    if (!ValidName(e.section.c_str(), "]") || !ValidName(e.key.c_str(), "=["))
      continue;
    // As in Write: the value ends at a line break.
    valid.push_back({TrimBlanks(e.section.c_str()), e.key,
                     e.value.substr(0, e.value.find_first_of("\r\n"))});
  }
  if (valid.empty()) return false;
  Status status = GetPlatform()->UpdateFile(path_, [&](std::string* contents) {
    Document doc = Parse(*contents);
    bool changed = false;
    for (const Entry& e : valid) {
      changed =
          Edit(&doc, e.section, e.key.c_str(), e.value.c_str()) || changed;
    }
    if (!changed) return false;
    *contents = Serialize(doc);
    return true;
  });
  return status.ok();
}

}  // namespace kez
