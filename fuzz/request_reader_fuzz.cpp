// Feeds arbitrary bytes to the request reader and checks, for every input:
// - a body that is read is written back in a form that reads as the same record and
//   writes as the same bytes;
// - the fast parser and the plain scanner agree on what is JSON: a refusal is a syntax
//   error exactly when the scanner finds a fault, and always carries a position;
// - the generic reader and the usage scan accept exactly the JSON texts, and a generic
//   value written back reads as the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "types/json.hpp"
#include "types/json_syntax.hpp"

using namespace quellmir::types;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const bool is_json = !syntax::find_fault(body).has_value();

  const auto request = read_request(body);
  if (request) {
    check(is_json);
    const std::string written = write_request(*request);
    const auto again = read_request(written);
    check(again.has_value());
    check(*again == *request);
    check(write_request(*again) == written);
  } else {
    check(request.error().syntax == !is_json);
    check(request.error().line >= 1 && request.error().column >= 1);
  }

  const auto value = parse_json(body);
  check(value.has_value() == is_json);
  if (value) {
    std::string written;
    append_json(written, *value);
    const auto again = parse_json(written);
    check(again.has_value());
    check(*again == *value);
  }

  check(scan_usage(body).has_value() == is_json);
  (void)read_response(body);
  return 0;
}
