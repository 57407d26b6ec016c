// Reading the `shell` table and its capabilities, sensory, drive and tunnel
// tables.
#include "kyt-runtime/toml_read.h"

namespace kyt::runtime {
namespace toml_read {

// The position of a name in `keys` is the field number that `read` switches on, and also the
// element's place in the array form. Reordering the list means renumbering the cases, and it
// changes what an array such as `[["a"], "always", "k"]` means.
template <>
struct Fields<ShellCapability> {
  static constexpr std::string_view name = "ShellCapability";
  static constexpr auto keys =
      std::to_array<std::string_view>({"args", "require_approval", "class_key"});
  // Empty braces set each flag to false, so a bare `[shell.capabilities.a]` reads as a default
  // capability.
  static constexpr std::array<bool, 3> required{};

  template <class N>
  static Status read(ShellCapability& c, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(c.args, read_text_list(n));
      case 1: return store(c.require_approval, read_choice<ShellApproval>(n));
      // The last key is handled by `default`, so a key added to the list needs its own case or its
      // value would be stored in `class_key`.
      default: return store(c.class_key, read_text(n));
    }
  }
};

// Sensory and Drive share one shape; only the record text of faults differs.
template <class Vocabulary, const std::string_view& Name>
struct VocabularyFields {
  static constexpr std::string_view name = Name;
  static constexpr auto keys = std::to_array<std::string_view>({"types"});
  static constexpr std::array<bool, 1> required{};

  // With a single key the field number can only be 0, so it is left unnamed.
  template <class N>
  static Status read(Vocabulary& v, std::size_t, const N& n) {
    return store(v.types, read_text_list(n));
  }
};
// `Name` is a reference template parameter, which must bind to an object with static storage; a
// string literal cannot be passed in its place.
inline constexpr std::string_view kSensoryName = "Sensory";
inline constexpr std::string_view kDriveName = "Drive";
// The specialization only inherits, so `name`, `keys`, `required` and `read` are all found in the
// shared base.
template <>
struct Fields<Sensory> : VocabularyFields<Sensory, kSensoryName> {};
template <>
struct Fields<Drive> : VocabularyFields<Drive, kDriveName> {};

template <>
struct Fields<Tunnel> {
  static constexpr std::string_view name = "Tunnel";
  static constexpr auto keys = std::to_array<std::string_view>({"enable", "protocol"});
  // Neither key is required: `[shell.tunnel]` on its own equals a tunnel that was never written.
  static constexpr std::array<bool, 2> required{};

  template <class N>
  static Status read(Tunnel& t, std::size_t field, const N& n) {
    if (field == 0) return store(t.enable, read_bool(n));
    return store(t.protocol, read_text(n));
  }
};

// The map reader handles the operation names and calls the lambda for each entry's value, so
// faults inside an entry carry its name, as in `shell.capabilities.op.args`.
template <class N>
Read<ShellCapabilityMap> read_capabilities(const N& n) {
  return read_named_map(n, [](const N& e) { return read_record<ShellCapability>(e); });
}

template <>
struct Fields<Shell> {
  static constexpr std::string_view name = "Shell";
  static constexpr auto keys = std::to_array<std::string_view>(
      {"spawn", "ephemeral", "broadcast", "command_receipt", "pre_close", "close_timeout_ms",
       "persistent", "wake_command", "can_shutdown", "require_approval",
       "max_instances_per_owner", "over_cap", "capabilities", "sensory", "drive", "tunnel"});
  // Only the first flag is given and the other fifteen become false. This makes `spawn` the one
  // required key, and it must stay first in `keys` for that to hold.
  static constexpr std::array<bool, 16> required{true};

  template <class N>
  static Status read(Shell& s, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(s.spawn, read_text(n));
      case 1: return store(s.ephemeral, read_bool(n));
      case 2: return store(s.broadcast, read_choice<Broadcast>(n));
      case 3: return store(s.command_receipt, read_choice<CommandReceipt>(n));
      case 4: return store(s.pre_close, read_text(n));
      // The text argument names the wanted type in fault messages, as in `expected u32` for an
      // instance limit of `1.0`.
      case 5: return store(s.close_timeout_ms, read_unsigned<std::uint64_t>(n, "u64"));
      case 6: return store(s.persistent, read_bool(n));
      case 7: return store(s.wake_command, read_text(n));
      case 8: return store(s.can_shutdown, read_bool(n));
      case 9: return store(s.require_approval, read_choice<ShellApproval>(n));
      case 10: return store(s.max_instances_per_owner, read_unsigned<std::uint32_t>(n, "u32"));
      case 11: return store(s.over_cap, read_choice<OverCap>(n));
      case 12: return store(s.capabilities, read_capabilities(n));
      case 13: return store(s.sensory, read_record<Sensory>(n));
      case 14: return store(s.drive, read_record<Drive>(n));
      default: return store(s.tunnel, read_record<Tunnel>(n));
    }
  }
};

KYT_INSTANTIATE_READ_RECORD(ShellCapability);
KYT_INSTANTIATE_READ_RECORD(Sensory);
KYT_INSTANTIATE_READ_RECORD(Drive);
KYT_INSTANTIATE_READ_RECORD(Tunnel);
KYT_INSTANTIATE_READ_RECORD(Shell);
// The template body lives in this source file, so other translation units can link only against
// the node types instantiated here.
template Read<ShellCapabilityMap> read_capabilities<DocNode>(const DocNode&);
template Read<ShellCapabilityMap> read_capabilities<ValNode>(const ValNode&);

}  // namespace toml_read

// Uses the same key list as the reader, so the number returned is the one `read` switches on: 0
// for `spawn`, 15 for `tunnel`.
std::optional<std::size_t> Shell::field_from_key(std::string_view key) {
  return toml_read::find_field(toml_read::Fields<Shell>::keys, key);
}

}  // namespace kyt::runtime
