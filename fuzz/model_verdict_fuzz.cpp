// Feeds arbitrary bytes as a model answer and checks, for every input:
// - the JSON cut out of the answer is a sub-range of it;
// - reading the answer fails exactly when the cut-out text is not one JSON value, and
//   then with an Intent error that carries the reader's description;
// - a verdict read from JSON never has a NaN confidence (JSON holds no NaN);
// - the same bytes as a user message give the instruction followed by exactly them.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "intent/model_verdict.hpp"
#include "types/json.hpp"

using namespace quellmir;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so reading past the end is caught.
  const std::string owned(reinterpret_cast<const char*>(data), size);
  const std::string_view answer(owned);

  const std::string_view cut = intent::extract_json_text(answer);
  check(cut.data() >= answer.data());
  check(cut.size() <= answer.size());
  check(cut.data() + cut.size() <= answer.data() + answer.size());

  const auto verdict = intent::parse_classification(answer);
  const auto value = types::parse_json(cut);
  check(verdict.has_value() == value.has_value());
  if (verdict) {
    check(!std::isnan(verdict->confidence));
    check(!verdict->reasoning.empty() || value->find("reasoning") != nullptr);
  } else {
    check(verdict.error().kind() == error::ProxyError::Kind::Intent);
    check(verdict.error().text() == "Failed to parse intent classification: " + value.error().display());
  }

  const std::vector<types::ChatMessage> messages{types::text_message(types::Role::User, owned)};
  const auto request = intent::classification_request_text(messages);
  check(request.has_value() == !owned.empty());
  if (request) {
    check(request->starts_with(intent::CLASSIFIER_PROMPT));
    check(request->ends_with("\n\nUser request:\n" + owned));
    check(request->size() == intent::CLASSIFIER_PROMPT.size() + 16 + owned.size());
  }
  return 0;
}
