// libFuzzer target for the adapter manifest reader: TOML text through toml++
// and the document reader, then the cross-field checks. Checks that nothing
// crashes, that the value-tree reader (the route a profile's overrides take)
// accepts the same texts and gives the same manifest, and that a manifest
// reads back unchanged from the value tree it is written to.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "kyt-runtime/manifest_read.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/toml_value.h"

namespace {

void manifest_fuzz_check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  using namespace kyt::runtime;
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  auto manifest = read_manifest_document(text);
  auto tree = parse_toml_value(text);
  if (tree) {
    auto by_value = read_manifest_value(std::move(*tree));
    manifest_fuzz_check(by_value.has_value() == manifest.has_value(), "both readers accept the same texts");
    if (by_value) manifest_fuzz_check(*by_value == *manifest, "both readers give the same manifest");
  }
  if (!manifest) return 0;
  (void)validate_manifest(*manifest);
  auto value = manifest_to_value(*manifest);
  if (!value) return 0;
  auto again = read_manifest_value(std::move(*value));
  manifest_fuzz_check(again.has_value(), "a manifest's value tree reads back");
  manifest_fuzz_check(*again == *manifest, "a manifest's value tree reads to the same manifest");
  return 0;
}
