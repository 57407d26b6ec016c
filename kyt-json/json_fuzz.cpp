// libFuzzer target for the strict JSON reader. Checks that nothing crashes,
// that every accepted text writes back (compact and pretty) to a text that
// reads to the same value, that the compact writing is a fixed point, and
// that the tree reader used for partial input never crashes either.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kyt-json/json_reader.h"
#include "kyt-json/json_writer.h"

namespace {

void json_fuzz_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  (void)kyt::json::detail::parse_tree(text, false);
  auto value = kyt::json::parse(text);
  if (!value) return 0;
  const std::string compact = kyt::json::to_string(*value);
  auto again = kyt::json::parse(compact);
  json_fuzz_check(again.has_value(), "compact text reads back");
  json_fuzz_check(*again == *value, "compact text reads to the same value");
  json_fuzz_check(kyt::json::to_string(*again) == compact, "compact text is a fixed point");
  auto pretty = kyt::json::parse(kyt::json::to_string_pretty(*value));
  json_fuzz_check(pretty.has_value() && *pretty == *value, "pretty text reads to the same value");
  return 0;
}
