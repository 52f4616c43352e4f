// Test helpers for fixtures written in JSON: reading a file, a minimal JSON
// reader and base64 as DAG-JSON writes bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace test_json {

// Turns JSON fixture text into a tree of Json nodes for tests, and base64 text into raw bytes.
// parse_json hands the text to a JsonParser, whose value() descends recursively and fills each
// node in place. The parsing steps share one cursor, pos_, and report failure by returning false,
// which travels up to parse_json and becomes a test expectation failure. Files are read in binary
// mode, so their bytes arrive unchanged.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A minimal JSON reader. Numbers keep their text so big integers stay exact.
struct Json {
  // Says which of the fields below hold the node's content; the others keep their defaults.
  enum Type { Null, Bool, Number, String, Array, Object } type = Null;
  bool flag = false;
  std::string text;               // Number, String
  std::vector<std::string> keys;  // Object
  std::vector<Json> items;        // Array items, Object values

  // keys[i] names items[i], so the index found in one serves the other. With duplicate keys the
  // first wins, and an array, having no keys, gives nullptr. The pointer refers into this node.
  const Json* member(const std::string& key) const {
    for (size_t i = 0; i < keys.size(); ++i)
      if (keys[i] == key) return &items[i];
    return nullptr;
  }
};

// Keeps a reference to the text, not a copy, so the string must outlive the parser.
class JsonParser {
 public:
  explicit JsonParser(const std::string& s) : s_(s) {}

  bool parse(Json& out) {
    if (!value(out)) return false;
    space();
    // Anything but whitespace after the top-level value makes the parse fail.
    return pos_ == s_.size();
  }

 private:
  void space() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_])) ++pos_;
  }
  // Moves the cursor only on a full match, so callers can try one word after another from the same
  // position.
  bool literal(const char* word) {
    size_t n = std::strlen(word);
    if (s_.compare(pos_, n, word) != 0) return false;
    pos_ += n;
    return true;
  }
  // Appends a code point as one to four UTF-8 bytes: 0xe9 takes the second branch and becomes c3
  // a9.
  static void put_utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xc0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xe0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (cp & 0x3f));
    }
  }
  bool hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = static_cast<uint32_t>(std::stoul(s_.substr(pos_, 4), nullptr, 16));
    pos_ += 4;
    return true;
  }
  bool string(std::string& out) {
    if (s_[pos_++] != '"') return false;
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = s_[pos_++];
      // The two strings run in parallel: the escape letter's index in the first picks its
      // character in the second.
      const char* from = "\"\\/bfnrt";
      const char* to = "\"\\/\b\f\n\r\t";
      if (const char* p = std::strchr(from, e)) {
        out += to[p - from];
        continue;
      }
      if (e != 'u') return false;
      uint32_t cp;
      if (!hex4(cp)) return false;
      if (cp >= 0xd800 && cp < 0xdc00 && literal("\\u")) {
        uint32_t low;
        if (!hex4(low)) return false;
        cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
      }
      put_utf8(out, cp);
    }
    return false;
  }
  bool value(Json& out) {
    space();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '"') {
      out.type = Json::String;
      return string(out.text);
    }
    if (c == '[' || c == '{') {
      const bool object = c == '{';
      out.type = object ? Json::Object : Json::Array;
      ++pos_;
      space();
      if (s_[pos_] == (object ? '}' : ']')) return ++pos_, true;
      for (;;) {
        if (object) {
          space();
          out.keys.emplace_back();
          if (!string(out.keys.back())) return false;
          space();
          if (s_[pos_++] != ':') return false;
        }
        // The child is added before it is parsed, so value() writes straight into the tree; the
        // recursion grows only the child's own vectors, which keeps the reference valid.
        out.items.emplace_back();
        if (!value(out.items.back())) return false;
        space();
        char sep = s_[pos_++];
        if (sep == (object ? '}' : ']')) return true;
        if (sep != ',') return false;
      }
    }
    if (literal("null")) return out.type = Json::Null, true;
    if (literal("true")) return out.type = Json::Bool, out.flag = true, true;
    if (literal("false")) return out.type = Json::Bool, out.flag = false, true;
    out.type = Json::Number;
    while (pos_ < s_.size() && std::strchr("+-.0123456789eE", s_[pos_])) out.text += s_[pos_++];
    // A character that starts no known value collects no text and so fails here.
    return !out.text.empty();
  }

  const std::string& s_;
  size_t pos_ = 0;
};

// A failed parse marks the test as failed but does not stop it; the caller still gets whatever was
// filled in.
inline Json parse_json(const std::string& text) {
  Json j;
  EXPECT_TRUE(JsonParser(text).parse(j)) << text.substr(0, 80);
  return j;
}

inline std::string base64_decode(const std::string& in) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    size_t v = alphabet.find(c);
    if (v == std::string::npos) continue;  // padding
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      // Leftover bits wait for the next symbol, and those remaining at the end are dropped: "QQ=="
      // gathers 12 bits, emits 0x41 and discards 4.
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  return out;
}

}  // namespace test_json
