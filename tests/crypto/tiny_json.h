/*
 * Reads a document by recursive descent: Value looks at the next character that is not white
 * space, decides the kind, and calls itself for array items and object members. One position, at_,
 * moves forward through the text, and the helpers that consume something leave it just past that.
 * The result is a tree of values that copy their text, so it does not depend on the input
 * afterwards.
 */
#pragma once
// A small JSON reader for test-vector files: objects, arrays, strings
// (with simple escapes), numbers, true, false and null.
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace VTX_PXK {

/// One JSON value; objects keep their members by name.
struct JsonValue {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;
  std::vector<JsonValue> items;
  std::map<std::string, JsonValue> members;

  // A missing name throws instead of adding an empty member; so does a lookup in a parsed value
  // that is not an object, as its map is empty.
  const JsonValue& operator[](const std::string& name) const {
    auto it = members.find(name);
    if (it == members.end()) throw std::runtime_error("no member " + name);
    return it->second;
  }
  bool Has(const std::string& name) const { return members.count(name) != 0; }
};

/// Parses a whole document; throws std::runtime_error on malformed input.
class JsonReader {
 public:
  static JsonValue Parse(const std::string& text) {
    JsonReader r(text);
    JsonValue v = r.Value();
    r.Space();
    if (r.at_ != text.size()) throw std::runtime_error("trailing JSON text");
    return v;
  }

 private:
  explicit JsonReader(const std::string& text) : s_(text) {}

  void Space() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t')) ++at_;
  }
  // Skips white space but leaves the character in place. On return at_ is inside the text, which
  // lets callers step over the character without another check.
  char Peek() {
    Space();
    if (at_ >= s_.size()) throw std::runtime_error("JSON ends early");
    return s_[at_];
  }
  void Expect(char c) {
    if (Peek() != c) throw std::runtime_error(std::string("JSON expected ") + c);
    ++at_;
  }
  bool Word(const char* w) {
    const std::string word(w);
    if (s_.compare(at_, word.size(), word) != 0) return false;
    at_ += word.size();
    return true;
  }

  std::string String() {
    Expect('"');
    std::string out;
    while (at_ < s_.size() && s_[at_] != '"') {
      char c = s_[at_++];
      if (c == '\\') {
        if (at_ >= s_.size()) break;
        const char e = s_[at_++];
        switch (e) {
          case 'n':
            out += '\n';
            break;
          case 't':
            out += '\t';
            break;
          case 'r':
            out += '\r';
            break;
          case 'b':
            out += '\b';
            break;
          case 'f':
            out += '\f';
            break;
          case 'u': {
            const unsigned code = std::stoul(s_.substr(at_, 4), nullptr, 16);
            at_ += 4;
            out += code < 0x80 ? char(code) : '?';
            break;
          }
          default:
            out += e;
        }
      } else {
        out += c;
      }
    }
    if (at_ >= s_.size()) throw std::runtime_error("unterminated JSON string");
    ++at_;
    return out;
  }

  JsonValue Value() {
    JsonValue v;
    const char c = Peek();
    if (c == '{') {
      v.kind = JsonValue::kObject;
      ++at_;
      if (Peek() == '}') {
        ++at_;
        return v;
      }
      for (;;) {
        std::string name = String();
        Expect(':');
        // A repeated name keeps the last value. After a comma the loop demands another quoted
        // name, so {"a":1,} throws.
        v.members[name] = Value();
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect('}');
        return v;
      }
    }
    if (c == '[') {
      v.kind = JsonValue::kArray;
      ++at_;
      if (Peek() == ']') {
        ++at_;
        return v;
      }
      for (;;) {
        v.items.push_back(Value());
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect(']');
        return v;
      }
    }
    if (c == '"') {
      v.kind = JsonValue::kString;
      v.text = String();
      return v;
    }
    if (Word("true")) {
      v.kind = JsonValue::kBool;
      v.boolean = true;
      return v;
    }
    if (Word("false")) {
      v.kind = JsonValue::kBool;
      return v;
    }
    if (Word("null")) return v;
    size_t used = 0;
    v.kind = JsonValue::kNumber;
    // At most 40 characters are copied for each number, and used tells how many formed it: for
    // "12, 3" it is 2.
    v.number = std::stod(s_.substr(at_, 40), &used);
    at_ += used;
    return v;
  }

  // Only a reference: the text has to outlive the reader, which holds because Parse uses it within
  // one call.
  const std::string& s_;
  size_t at_ = 0;
};

}  // namespace VTX_PXK
