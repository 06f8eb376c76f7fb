#pragma once
// A walk over the string values of a JSON text, with the path of each, for the scanner
// and the restorer. The text is read as it is; nothing is allocated per value.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quellmir::guard {

/// Where a value sits: object keys and array positions from the root.
class JsonPath {
 public:
  struct Step {
    std::string_view key;  // empty for an array element
    std::size_t index = 0;
    bool in_array = false;
  };
  /// The key of the innermost object member, empty inside an array.
  std::string_view last_key() const { return steps_.empty() ? std::string_view() : steps_.back().key; }
  /// `messages[3].content`, `input[0].content[1].text`.
  std::string text() const;
  std::vector<Step>& steps() { return steps_; }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
};

/// Calls `on_string(path, begin, end)` for every string value of `json` (member names
/// excluded), with [begin, end) the raw bytes between its quotes. False when the text is
/// not JSON or nests deeper than 256 levels; the calls made before that stand.
template <class F>
bool walk_json_strings(std::string_view json, F&& on_string);

/// The text a raw JSON string body stands for (escapes resolved, \u pairs joined).
std::string decode_json_string(std::string_view raw);

/// The raw body of a JSON string (no quotes) for `text`.
std::string encode_json_string(std::string_view text);

namespace detail {

class Walker {
 public:
  explicit Walker(std::string_view s) : s_(s) {}
  template <class F>
  bool value(JsonPath& path, F& f, int depth) {
    if (depth > 256) return false;
    ws();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '"') {
      const std::size_t b = i_ + 1;
      if (!string_end()) return false;
      f(static_cast<const JsonPath&>(path), b, i_ - 1);
      return true;
    }
    if (c == '{') {
      ++i_;
      ws();
      if (i_ < s_.size() && s_[i_] == '}') return ++i_, true;
      path.steps().push_back({});
      for (;;) {
        ws();
        if (i_ >= s_.size() || s_[i_] != '"') return false;
        const std::size_t kb = i_ + 1;
        if (!string_end()) return false;
        path.steps().back() = {s_.substr(kb, i_ - 1 - kb), 0, false};
        ws();
        if (i_ >= s_.size() || s_[i_] != ':') return false;
        ++i_;
        if (!value(path, f, depth + 1)) return false;
        ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { ++i_; continue; }
        if (s_[i_] == '}') { ++i_; break; }
        return false;
      }
      path.steps().pop_back();
      return true;
    }
    if (c == '[') {
      ++i_;
      ws();
      if (i_ < s_.size() && s_[i_] == ']') return ++i_, true;
      path.steps().push_back({{}, 0, true});
      for (std::size_t n = 0;; ++n) {
        path.steps().back().index = n;
        if (!value(path, f, depth + 1)) return false;
        ws();
        if (i_ >= s_.size()) return false;
        if (s_[i_] == ',') { ++i_; continue; }
        if (s_[i_] == ']') { ++i_; break; }
        return false;
      }
      path.steps().pop_back();
      return true;
    }
    // A number, true, false or null: its characters up to the next delimiter.
    const std::size_t b = i_;
    while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' &&
           s_[i_] != '\n' && s_[i_] != '\r' && s_[i_] != '\t') {
      ++i_;
    }
    return i_ > b;
  }
  bool at_end() { ws(); return i_ == s_.size(); }

 private:
  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t')) ++i_;
  }
  // From the opening quote to just past the closing one.
  bool string_end();
  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace detail

template <class F>
bool walk_json_strings(std::string_view json, F&& on_string) {
  detail::Walker w(json);
  JsonPath path;
  if (!w.value(path, on_string, 0)) return false;
  return w.at_end();
}

}  // namespace quellmir::guard
