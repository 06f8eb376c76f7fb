// The compact JSON writer for the request records and generic values.

#include <algorithm>
#include <charconv>
#include <numeric>
#include <type_traits>
#include <variant>
#include <vector>

#include "text/format.hpp"
#include "types/json.hpp"

namespace quellmir::types {

namespace {

using text::append_json_string;

template <class Int>
void append_int(std::string& out, Int v) {
  // The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters,
  // so to_chars has room and its error code is not looked at.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Appends `,"k":` for a member after the first; the keys here need no escaping.
void key(std::string& out, std::string_view k) {
  // The comma is unconditional, so the record must already have a member. This is why the records
  // below open with a literal that includes their first key.
  out += ",\"";
  out += k;
  out += "\":";
}

// Appends the kept members of a record after its own ones. `out` ends with the record's
// opening brace when it wrote none of its own.
void append_extra(std::string& out, const ExtraMembers& extra) {
  if (extra.empty()) return;
  // `extra` begins with its own comma, which suits a record that already has members. Directly
  // after the opening brace the comma is dropped by copying from index 1: `,"a":1` becomes
  // `{"a":1`. `out` must not be empty here.
  if (out.back() == '{') {
    out.append(extra, 1);
  } else {
    out += extra;
  }
}

void append_image_url(std::string& out, const ImageUrl& img) {
  out += R"({"url":)";
  append_json_string(out, img.url);
  if (img.detail) {
    key(out, "detail");
    append_json_string(out, *img.detail);
  }
  append_extra(out, img.extra);
  out += '}';
}

void append_content(std::string& out, const MessageContent& content) {
  // Plain text stays a JSON string and is not turned into a list with one text part. A list
  // without parts is written as `[]`, which differs from null.
  if (const auto* t = content.text()) {
    append_json_string(out, *t);
    return;
  }
  if (content.is_none()) {
    out += "null";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& part : *content.parts()) {
    if (!first) out += ',';
    first = false;
    if (const auto* tp = std::get_if<TextPart>(&part)) {
      out += R"({"type":"text","text":)";
      append_json_string(out, tp->text);
      append_extra(out, tp->extra);
      out += '}';
    } else if (const auto* ip = std::get_if<ImagePart>(&part)) {
      out += R"({"type":"image_url","image_url":)";
      append_image_url(out, ip->image_url);
      append_extra(out, ip->extra);
      out += '}';
    } else {
      // This part is kept as JSON text and copied as it stands, so it must already be a complete
      // value; escaping it would turn it into a string.
      out += std::get<OtherPart>(part).object.json;
    }
  }
  out += ']';
}

void append_message(std::string& out, const ChatMessage& m) {
  out += R"({"role":)";
  // A role outside the known set is text from the message and needs escaping; the known names are
  // put between quotes as they are.
  if (m.role == Role::Other) {
    append_json_string(out, m.other_role);
  } else {
    out += '"';
    out += role_name(m.role);
    out += '"';
  }
  // Missing content and null content are different: the key is left out only when there is no
  // content and its `null` flag is false. With the flag set, append_content() writes null.
  if (!(m.content.is_none() && !std::get<NoContent>(m.content.value).null)) {
    key(out, "content");
    append_content(out, m.content);
  }
  if (m.name) {
    key(out, "name");
    append_json_string(out, *m.name);
  }
  if (m.tool_call_id) {
    key(out, "tool_call_id");
    append_json_string(out, *m.tool_call_id);
  }
  // A list that is present but empty is still written, as `[]`; only an unset one leaves the key
  // out.
  if (m.tool_calls) {
    key(out, "tool_calls");
    out += '[';
    bool first = true;
    for (const auto& call : *m.tool_calls) {
      if (!first) out += ',';
      first = false;
      out += R"({"id":)";
      append_json_string(out, call.id);
      key(out, "type");
      append_json_string(out, call.type);
      out += R"(,"function":{"name":)";
      append_json_string(out, call.function.name);
      key(out, "arguments");
      // The arguments are JSON carried inside a JSON string, so they are escaped: `{"a":1}` goes
      // out as `"{\"a\":1}"`.
      append_json_string(out, call.function.arguments);
      append_extra(out, call.function.extra);
      out += '}';
      append_extra(out, call.extra);
      out += '}';
    }
    out += ']';
  }
  append_extra(out, m.extra);
  out += '}';
}

void append_tool(std::string& out, const Tool& tool) {
  out += R"({"type":)";
  append_json_string(out, tool.type);
  if (tool.function) {
    const ToolFunction& f = *tool.function;
    out += R"(,"function":{"name":)";
    append_json_string(out, f.name);
    if (f.description) {
      key(out, "description");
      append_json_string(out, *f.description);
    }
    if (f.parameters) {
      key(out, "parameters");
      // The schema is already JSON text and is copied without quotes or escaping, unlike the
      // description above.
      out += f.parameters->json;
    }
    append_extra(out, f.extra);
    out += '}';
  }
  append_extra(out, tool.extra);
  out += '}';
}

// A rough size of the written request, so the output grows at most once or twice.
std::size_t size_hint(const ChatCompletionRequest& r) {
  // Fixed amounts stand for keys and punctuation, and an eighth is added to longer texts for
  // escapes: 800 bytes of text count as 900. Too low a result costs a reallocation, not
  // correctness, so a new field need not be counted exactly.
  std::size_t n = 256 + r.model.size() + r.extra.size();
  for (const auto& m : r.messages) {
    n += 48 + m.extra.size();
    if (const auto* t = m.content.text()) {
      n += t->size() + t->size() / 8;
    } else if (const auto* parts = m.content.parts()) {
      for (const auto& part : *parts) {
        if (const auto* tp = std::get_if<TextPart>(&part)) {
          n += 32 + tp->text.size() + tp->text.size() / 8 + tp->extra.size();
        } else if (const auto* ip = std::get_if<ImagePart>(&part)) {
          n += 64 + ip->image_url.url.size() + ip->extra.size() + ip->image_url.extra.size();
        } else {
          n += std::get<OtherPart>(part).object.json.size();
        }
      }
    }
    if (m.tool_calls) {
      for (const auto& c : *m.tool_calls)
        n += 64 + c.id.size() + c.function.name.size() + c.function.arguments.size() * 9 / 8 +
             c.extra.size() + c.function.extra.size();
    }
  }
  if (r.tools) {
    for (const auto& t : *r.tools) {
      n += 64 + t.extra.size();
      if (!t.function) continue;
      n += t.function->name.size() + t.function->extra.size();
      if (t.function->description) n += t.function->description->size() * 9 / 8;
      if (t.function->parameters) n += t.function->parameters->json.size();
    }
  }
  return n;
}

// Objects read by this module are already in key order; one built by hand may not be,
// and is written in key order with the last of equal keys.
void append_object(std::string& out, const JsonObject& obj) {
  const auto member = [&](const std::pair<std::string, JsonValue>& m, bool first) {
    if (!first) out += ',';
    append_json_string(out, m.first);
    out += ':';
    append_json(out, m.second);
  };
  out += '{';
  // Equal neighbours count as out of order too, so repeated keys also take the sorting branch. An
  // empty object or one in strict order is written directly, without the index vector.
  const auto not_ascending = [](const auto& a, const auto& b) { return !(a.first < b.first); };
  if (std::adjacent_find(obj.begin(), obj.end(), not_ascending) == obj.end()) {
    for (std::size_t i = 0; i < obj.size(); ++i) member(obj[i], i == 0);
  } else {
    std::vector<std::size_t> order(obj.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indices, so the members are neither moved nor copied. The sort must be stable: equal
    // keys keep their input order, which puts the last duplicate at the end of its run.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return obj[a].first < obj[b].first; });
    bool first = true;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Skips a member when the next one has the same key. For b:1, a:2, b:3 the order is 1, 0, 2,
      // and a:2, b:3 are written. `first` is cleared only after a write, so a skipped member
      // leaves no stray comma.
      if (i + 1 < order.size() && obj[order[i + 1]].first == obj[order[i]].first) continue;
      member(obj[order[i]], first);
      first = false;
    }
  }
  out += '}';
}

}  // namespace

void append_json(std::string& out, const JsonValue& value) {
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          // The type tests are exact, so a bool cannot reach the integer branch and come out as a
          // number.
          out += v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          // Integers keep their own branch because a double cannot hold each of them:
          // 9007199254740993 would become 9007199254740992.
          append_int(out, v);
        } else if constexpr (std::is_same_v<T, double>) {
          text::append_json_f64(out, v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          append_json_string(out, v);
        } else if constexpr (std::is_same_v<T, JsonArray>) {
          out += '[';
          for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) out += ',';
            // Arrays recurse here and objects through append_object(), so the call depth follows
            // the nesting of the value.
            append_json(out, v[i]);
          }
          out += ']';
        } else {
          append_object(out, v);
        }
      },
      value.value);
}

void append_request(std::string& out, const ChatCompletionRequest& r) {
  // Appends without clearing `out`. Members come in a fixed order and unset optional ones are left
  // out, so equal requests give equal bytes.
  out += R"({"model":)";
  append_json_string(out, r.model);
  out += R"(,"messages":[)";
  bool first = true;
  for (const auto& m : r.messages) {
    if (!first) out += ',';
    first = false;
    append_message(out, m);
  }
  out += ']';
  if (r.temperature) {
    key(out, "temperature");
    // A 0.7 held as a float widens to about 0.699999988 as a double, so using the f64 writer here
    // could change the digits sent.
    text::append_json_f32(out, *r.temperature);
  }
  if (r.top_p) {
    key(out, "top_p");
    text::append_json_f32(out, *r.top_p);
  }
  if (r.max_tokens) {
    key(out, "max_tokens");
    append_int(out, *r.max_tokens);
  }
  if (r.stream) {
    key(out, "stream");
    out += *r.stream ? "true" : "false";
  }
  if (r.stream_options) {
    key(out, "stream_options");
    out += '{';
    // The one possible member is written without key(), since no comma may follow the brace. If it
    // is unset, append_extra() sees the brace and drops its own comma, or the object stays `{}`.
    if (r.stream_options->include_usage) {
      out +=
          *r.stream_options->include_usage ? R"("include_usage":true)" : R"("include_usage":false)";
    }
    append_extra(out, r.stream_options->extra);
    out += '}';
  }
  if (r.tools) {
    key(out, "tools");
    out += '[';
    // The message loop has usually left this false; without the reset the array would start with a
    // comma.
    first = true;
    for (const auto& t : *r.tools) {
      if (!first) out += ',';
      first = false;
      append_tool(out, t);
    }
    out += ']';
  }
  if (r.tool_choice) {
    key(out, "tool_choice");
    if (const auto* s = std::get_if<std::string>(&*r.tool_choice)) {
      append_json_string(out, *s);
    } else {
      const auto& obj = std::get<ToolChoiceObject>(*r.tool_choice);
      out += R"({"type":)";
      append_json_string(out, obj.type);
      if (obj.function) {
        out += R"(,"function":{"name":)";
        append_json_string(out, obj.function->name);
        append_extra(out, obj.function->extra);
        out += '}';
      }
      append_extra(out, obj.extra);
      out += '}';
    }
  }
  if (r.stop) {
    key(out, "stop");
    // A single string and a list with one string stay distinct on output: `"x"` against `["x"]`.
    if (const auto* one = std::get_if<std::string>(&*r.stop)) {
      append_json_string(out, *one);
    } else {
      out += '[';
      first = true;
      for (const auto& s : std::get<std::vector<std::string>>(*r.stop)) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, s);
      }
      out += ']';
    }
  }
  append_extra(out, r.extra);
  out += '}';
}

std::string write_request(const ChatCompletionRequest& request) {
  std::string out;
  // Reserving before the first append lets a good estimate serve the whole write with one
  // allocation.
  out.reserve(size_hint(request));
  append_request(out, request);
  return out;
}

}  // namespace quellmir::types
