// Reading the `inject` table and the named hooks.
#include "kyt-runtime/toml_read.h"

namespace kyt::runtime {
namespace toml_read {

// Reads the inject section and the named hooks from either kind of TOML node. Method lists go
// through the choice reader one element at a time, and both Inject fields share that list reader.
// Hooks are read as a map from name to record, where the position of a key in `keys` selects both
// its required flag and its case in `read`.
template <class N>
Read<std::vector<InjectMethod>> read_inject_methods(const N& n) {
  return read_list(n, [](const N& e) { return read_choice<InjectMethod>(e); });
}

template <>
struct Fields<Inject> {
  static constexpr std::string_view name = "Inject";
  static constexpr auto keys = std::to_array<std::string_view>({"activity", "idle"});
  // Empty braces make both flags false, so an inject table with no keys is valid and yields a
  // default Inject.
  static constexpr std::array<bool, 2> required{};

  template <class N>
  static Status read(Inject& in, std::size_t field, const N& n) {
    if (field == 0) return store(in.activity, read_inject_methods(n));
    return store(in.idle, read_inject_methods(n));
  }
};

template <>
struct Fields<Hook> {
  static constexpr std::string_view name = "Hook";
  static constexpr auto keys = std::to_array<std::string_view>({"fires", "reads", "can_inject"});
  // Only `fires` is required; the two flags not listed become false.
  static constexpr std::array<bool, 3> required{true};

  template <class N>
  static Status read(Hook& h, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(h.fires, read_text(n));
      case 1: return store(h.reads, read_text_list(n));
      default: return store(h.can_inject, read_bool(n));
    }
  }
};

template <class N>
Read<std::map<std::string, Hook>> read_hooks(const N& n) {
  return read_named_map(n, [](const N& e) { return read_record<Hook>(e); });
}

KYT_INSTANTIATE_READ_RECORD(Inject);
KYT_INSTANTIATE_READ_RECORD(Hook);
// The top-level manifest reader calls these with both node types, so each needs its instantiation
// here.
template Read<std::vector<InjectMethod>> read_inject_methods<DocNode>(const DocNode&);
template Read<std::vector<InjectMethod>> read_inject_methods<ValNode>(const ValNode&);
template Read<std::map<std::string, Hook>> read_hooks<DocNode>(const DocNode&);
template Read<std::map<std::string, Hook>> read_hooks<ValNode>(const ValNode&);

}  // namespace toml_read
}  // namespace kyt::runtime
