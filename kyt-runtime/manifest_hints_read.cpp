// Reading the `hints` list and the `env` entries.
#include "kyt-runtime/toml_read.h"

namespace kyt::runtime {
namespace toml_read {

// Turns TOML nodes into Hint and EnvVar records, with one set of templates serving both the
// document route and the value route. In a record, the index of a key in `keys` also picks its
// flag in `required` and its case in `read`, so the three must keep the same order. The list and
// map readers apply the record reader to their elements.
template <>
struct Fields<Hint> {
  static constexpr std::string_view name = "Hint";
  static constexpr auto keys = std::to_array<std::string_view>({"keywords", "text", "regex"});
  static constexpr std::array<bool, 3> required{false, true, false};

  template <class N>
  static Status read(Hint& h, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(h.keywords, read_text_list(n));
      case 1: return store(h.text, read_text(n));
      default: return store(h.regex, read_bool(n));
    }
  }
};

template <>
struct Fields<EnvVar> {
  static constexpr std::string_view name = "EnvVar";
  static constexpr auto keys = std::to_array<std::string_view>({"direction", "value", "channel"});
  // The one initializer covers `direction`. The other two flags are value-initialized to false, so
  // `value` and `channel` may be left out.
  static constexpr std::array<bool, 3> required{true};

  template <class N>
  static Status read(EnvVar& v, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(v.direction, read_choice<EnvDirection>(n));
      case 1: return store(v.value, read_text(n));
      default: return store(v.channel, read_text(n));
    }
  }
};

template <class N>
Read<std::vector<Hint>> read_hint_list(const N& n) {
  return read_list(n, [](const N& e) { return read_record<Hint>(e); });
}

template <class N>
Read<std::map<std::string, EnvVar>> read_env(const N& n) {
  return read_named_map(n, [](const N& e) { return read_record<EnvVar>(e); });
}

KYT_INSTANTIATE_READ_RECORD(Hint);
KYT_INSTANTIATE_READ_RECORD(EnvVar);
// These templates are defined in a source file, so other sources can link to them only for the
// node types instantiated here.
template Read<std::vector<Hint>> read_hint_list<DocNode>(const DocNode&);
template Read<std::vector<Hint>> read_hint_list<ValNode>(const ValNode&);
template Read<std::map<std::string, EnvVar>> read_env<DocNode>(const DocNode&);
template Read<std::map<std::string, EnvVar>> read_env<ValNode>(const ValNode&);

}  // namespace toml_read
}  // namespace kyt::runtime
