// Writing records that were built in code rather than read, and content_text.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "types/json.hpp"

namespace quellmir::types {
namespace {

// Checks the text that content_text draws from a message and the exact bytes that write_request
// produces for records filled in by hand. The content tests cover part lists, absent content and
// plain strings, both built in code and read from JSON. The writing tests compare a full request
// with a literal, then place characters that need escaping at each position of texts of several
// lengths and read the result back.
TEST(ContentText, JoinsTextPartsAndSkipsImages) {
  MessageContent parts;
  parts.value = std::vector<ContentPart>{ImagePart{{.url = "data:image/png;base64,AA"}},
                                         TextPart{"a"}, ImagePart{{.url = "u"}}, TextPart{"b"}};
  // Texts are joined by a single newline, and a skipped image leaves no blank line behind.
  EXPECT_EQ(content_text(parts), "a\nb");

  MessageContent images;
  images.value = std::vector<ContentPart>{ImagePart{{.url = "u"}}};
  EXPECT_EQ(content_text(images), "");
  // Empty text does not mean empty content: an image alone yields "" but still counts as
  // something, unlike the empty list below.
  EXPECT_FALSE(images.empty());

  MessageContent none;
  none.value = std::vector<ContentPart>{};
  EXPECT_EQ(content_text(none), "");
  EXPECT_TRUE(none.empty());

  // Content given as null and content left out altogether behave alike here.
  for (const bool null : {true, false}) {
    MessageContent absent;
    absent.value = NoContent{.null = null};
    EXPECT_EQ(content_text(absent), "");
    EXPECT_TRUE(absent.empty());
  }

  EXPECT_EQ(content_text(text_message(Role::User, "plain\ntext").content), "plain\ntext");
}

TEST(ContentText, OfReadContentParts) {
  const auto r = read_request(
      R"({"model":"m","messages":[{"role":"user","content":[{"type":"image_url","image_url":{"url":"x"}},)"
      R"({"type":"text","text":"a"},{"type":"text","text":"b"}]}]})");
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_EQ(content_text(r->messages[0].content), "a\nb");
}

// The output has a fixed member order, whatever the order of assignment: tool_choice is set before
// stream_options here but written after it.
TEST(WriteRequest, BuiltInCode) {
  ChatCompletionRequest r;
  r.model = "local \"q\"";
  r.messages.push_back(text_message(Role::System, "sys\x01"));
  ChatMessage user = text_message(Role::User, "");
  user.content.value = std::vector<ContentPart>{TextPart{"caf\xC3\xA9"}, ImagePart{{.url = "u"}}};
  r.messages.push_back(std::move(user));
  // Written as 0.7; widening the float to a double first would give 0.699999988 and more digits.
  r.temperature = 0.7f;
  r.top_p = 1.0f;
  // A member set to false is still written; only unset ones are left out.
  r.stream = false;
  r.tool_choice =
      ToolChoice{ToolChoiceObject{.type = "function", .function = ToolChoiceFunction{.name = "f"}}};
  Tool tool{
      .type = "function",
      .function = ToolFunction{.name = "f",
                               .description = "d",
                               .parameters = RawJson{R"({"type":"object","properties":{}})"}}};
  // The extra text carries its own leading comma, because it normally follows a member already
  // written, here "type".
  r.tools = std::vector<Tool>{tool, Tool{.type = "custom", .extra = R"(,"custom":{"name":"g"})"}};
  StreamOptions options;
  options.extra = R"(,"include_obfuscation":false)";
  r.stream_options = options;
  r.stop = Stop{std::string("END")};

  EXPECT_EQ(
      write_request(r),
      "{\"model\":\"local "
      "\\\"q\\\"\",\"messages\":[{\"role\":\"system\",\"content\":\"sys\\u0001\"},"
      "{\"role\":\"user\",\"content\":[{\"type\":\"text\",\"text\":\"caf\xC3\xA9\"},"
      "{\"type\":\"image_url\",\"image_url\":{\"url\":\"u\"}}]}],\"temperature\":0.7,\"top_p\":1.0,"
      "\"stream\":false,\"stream_options\":{\"include_obfuscation\":false},"
      "\"tools\":[{\"type\":\"function\",\"function\":{\"name\":\"f\","
      "\"description\":\"d\","
      "\"parameters\":{\"type\":\"object\",\"properties\":{}}}},"
      "{\"type\":\"custom\",\"custom\":{\"name\":\"g\"}}],"
      "\"tool_choice\":{\"type\":\"function\",\"function\":{\"name\":\"f\"}},\"stop\":\"END\"}");

  // append_request adds to what is already there.
  std::string out = "prefix:";
  append_request(out, r);
  EXPECT_EQ(out, "prefix:" + write_request(r));
}

// Six special characters at each offset of seven lengths, mostly one below, at and above 16 and
// 32, give 1284 requests.
TEST(WriteRequest, EscapesAtEveryOffsetOfLongTexts) {
  // Plain runs are skipped in blocks; an escape must be found wherever it falls.
  const auto reference = [](std::string_view s) {
    // Builds the expected string one byte at a time, so it shares no block skipping with the
    // writer under test.
    std::string out = "\"";
    for (const char ch : s) {
      // Where char is signed, a byte such as 0xC3 would be negative and wrongly pass the c < 0x20
      // test.
      const auto c = static_cast<unsigned char>(ch);
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += c == '\t' ? "\\t" : buf;
      } else {
        out += ch;
      }
    }
    return out + "\"";
  };
  for (const char special : {'"', '\\', '\n', '\x1f', '\x01', '\t'}) {
    for (std::size_t len : {15u, 16u, 17u, 31u, 32u, 33u, 70u}) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string content(len, 'x');
        content[at] = special;
        content += "\xC3\xA9";  // a multi-byte character is copied as it is
        ChatCompletionRequest r{.model = "m", .messages = {text_message(Role::User, content)}};
        const std::string written = write_request(r);
        EXPECT_EQ(written, R"({"model":"m","messages":[{"role":"user","content":)" +
                               reference(content) + "}]}")
            << "len " << len << " at " << at;
        // Reading back proves that the escapes decode to the original text, not only that they
        // match the reference.
        const auto back = read_request(written);
        ASSERT_TRUE(back.has_value()) << back.error().debug();
        EXPECT_EQ(content_text(back->messages[0].content), content);
      }
    }
  }
}

}  // namespace
}  // namespace quellmir::types
