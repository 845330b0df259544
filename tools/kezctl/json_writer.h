// A few lines of JSON output: strings escaped, commas placed.
#ifndef TOOLS_KEZCTL_JSON_WRITER_H_
#define TOOLS_KEZCTL_JSON_WRITER_H_

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace kez::ctl {

// Streams JSON straight to `out_`, with one flag per open object or array to place the commas.
// Each Begin call needs its matching End, since Close pops a flag without checking that one is
// there.
class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}
  ~JsonWriter() { out_ << "\n"; }

  JsonWriter& BeginObject(const char* key = nullptr) {
    Open(key, '{');
    return *this;
  }
  JsonWriter& EndObject() { return Close('}'); }
  JsonWriter& BeginArray(const char* key = nullptr) {
    Open(key, '[');
    return *this;
  }
  JsonWriter& EndArray() { return Close(']'); }

  JsonWriter& Field(const char* key, const std::string& value) {
    Key(key);
    Quoted(value);
    return *this;
  }
  // Without this overload a string literal would convert to bool, a standard conversion that wins
  // over std::string, and print as true.
  JsonWriter& Field(const char* key, const char* value) {
    return Field(key, std::string(value));
  }
  JsonWriter& Field(const char* key, int64_t value) {
    Key(key);
    out_ << value;
    return *this;
  }
  JsonWriter& Field(const char* key, uint64_t value) {
    Key(key);
    out_ << value;
    return *this;
  }
  // A plain int would otherwise be ambiguous between the 64-bit and bool overloads.
  JsonWriter& Field(const char* key, int value) {
    return Field(key, static_cast<int64_t>(value));
  }
  JsonWriter& Field(const char* key, bool value) {
    Key(key);
    out_ << (value ? "true" : "false");
    return *this;
  }
  JsonWriter& Field(const char* key, const std::optional<double>& value) {
    Key(key);
    if (!value) {
      out_ << "null";
    } else {
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", *value);
      out_ << text;
    }
    return *this;
  }
  JsonWriter& Value(const std::string& value) {
    Key(nullptr);
    Quoted(value);
    return *this;
  }
  JsonWriter& Value(int64_t value) {
    Key(nullptr);
    out_ << value;
    return *this;
  }

 private:
  // Array elements pass a null key: they need the comma but no name.
  void Key(const char* key) {
    if (!first_.empty()) {
      if (!first_.back()) out_ << ",";
      first_.back() = false;
    }
    if (key != nullptr) {
      Quoted(key);
      out_ << ":";
    }
  }
  void Open(const char* key, char bracket) {
    Key(key);
    out_ << bracket;
    // Pushed after Key has updated the enclosing level. The second object in an array thus gets
    // its comma from the array's flag, and its own first field gets none.
    first_.push_back(true);
  }
  JsonWriter& Close(char bracket) {
    out_ << bracket;
    first_.pop_back();
    return *this;
  }
  void Quoted(const std::string& text) {
    out_ << '"';
    // Unsigned, so that UTF-8 bytes from 0x80 up pass through unchanged; as negative chars they
    // would fall below 0x20 and be escaped.
    for (unsigned char c : text) {
      switch (c) {
        case '"': out_ << "\\\""; break;
        case '\\': out_ << "\\\\"; break;
        case '\n': out_ << "\\n"; break;
        case '\r': out_ << "\\r"; break;
        case '\t': out_ << "\\t"; break;
        default:
          if (c < 0x20) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", c);
            out_ << code;
          } else {
            out_ << static_cast<char>(c);
          }
      }
    }
    out_ << '"';
  }

  std::ostream& out_;
  // One entry per open level, innermost last: true until something has been written in it.
  std::vector<bool> first_;
};

}  // namespace kez::ctl

#endif  // TOOLS_KEZCTL_JSON_WRITER_H_
