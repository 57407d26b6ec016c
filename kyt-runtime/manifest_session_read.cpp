// Reading the `session` table with its roles, and the
// `message-idle-translation-binary` table.
#include "kyt-runtime/toml_read.h"

namespace kyt::runtime {
namespace toml_read {

// Reads the session table, its seven optional roles and the idle translation binary, for both node
// types. A session hands its role keys to the SessionRole reader, and key lookups from outside go
// through the same `keys` lists, so an index means the same field in both. Inserting a key shifts
// the later indexes, so `keys`, `required` and the cases in `read` have to change together.
template <>
struct Fields<SessionRole> {
  static constexpr std::string_view name = "SessionRole";
  static constexpr auto keys = std::to_array<std::string_view>(
      {"command", "cwd", "recursion_guard_env", "detach", "env_remove", "keys"});
  // Only `command` is required. A role table that is present without it fails, whereas leaving out
  // the whole role is fine.
  static constexpr std::array<bool, 6> required{true};

  template <class N>
  static Status read(SessionRole& r, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(r.command, read_text(n));
      case 1: return store(r.cwd, read_text(n));
      case 2: return store(r.recursion_guard_env, read_text(n));
      case 3: return store(r.detach, read_bool(n));
      case 4: return store(r.env_remove, read_text_list(n));
      default: return store(r.keys, read_text_list(n));
    }
  }
};

template <>
struct Fields<Session> {
  static constexpr std::string_view name = "Session";
  static constexpr auto keys = std::to_array<std::string_view>(
      {"commune_dir", "signoff_dir", "self", "resume", "psyche_init", "psyche_resume",
       "echo_commune", "signoff", "notif"});
  // No key is required, so an empty session table reads the same as none at all.
  static constexpr std::array<bool, 9> required{};

  template <class N>
  static Status read(Session& s, std::size_t field, const N& n) {
    switch (field) {
      case 0: return store(s.commune_dir, read_text(n));
      case 1: return store(s.signoff_dir, read_text(n));
      case 2: return store(s.self, read_record<SessionRole>(n));
      case 3: return store(s.resume, read_record<SessionRole>(n));
      case 4: return store(s.psyche_init, read_record<SessionRole>(n));
      case 5: return store(s.psyche_resume, read_record<SessionRole>(n));
      case 6: return store(s.echo_commune, read_record<SessionRole>(n));
      case 7: return store(s.signoff, read_record<SessionRole>(n));
      default: return store(s.notif, read_record<SessionRole>(n));
    }
  }
};

template <>
struct Fields<IdleTranslationBinary> {
  static constexpr std::string_view name = "IdleTranslationBinary";
  static constexpr auto keys = std::to_array<std::string_view>({"command", "path"});
  // Both keys may be missing, so a bare header still makes a present section.
  static constexpr std::array<bool, 2> required{};

  template <class N>
  static Status read(IdleTranslationBinary& t, std::size_t field, const N& n) {
    if (field == 0) return store(t.command, read_text(n));
    return store(t.path, read_text(n));
  }
};

KYT_INSTANTIATE_READ_RECORD(SessionRole);
KYT_INSTANTIATE_READ_RECORD(Session);
KYT_INSTANTIATE_READ_RECORD(IdleTranslationBinary);

}  // namespace toml_read

// The result is a position in the reader's key list: "command" is 0 and "keys" is 5.
std::optional<std::size_t> SessionRole::field_from_key(std::string_view key) {
  return toml_read::find_field(toml_read::Fields<SessionRole>::keys, key);
}

std::optional<std::size_t> Session::field_from_key(std::string_view key) {
  return toml_read::find_field(toml_read::Fields<Session>::keys, key);
}

// Compares all that equality covers with a fresh Session, so a session that was written out but
// holds nothing but defaults also counts as empty.
bool Session::empty() const { return *this == Session{}; }

// Lists the roles that are present, in a fixed order that does not depend on the text. The result
// points into `s`, so `s` must outlive it and its roles must not be reset meanwhile; a temporary
// argument would leave the pointers dangling.
std::vector<std::pair<std::string_view, const SessionRole*>> session_roles(const Session& s) {
  std::vector<std::pair<std::string_view, const SessionRole*>> out;
  // Pointers to the optionals avoid copying the roles. The names are string literals, so their
  // views stay valid after the return. A new role has to be added here as well as in the field
  // table, or callers will not see it.
  const std::pair<std::string_view, const std::optional<SessionRole>*> all[] = {
      {"self", &s.self},
      {"resume", &s.resume},
      {"psyche_init", &s.psyche_init},
      {"psyche_resume", &s.psyche_resume},
      {"echo_commune", &s.echo_commune},
      {"signoff", &s.signoff},
      {"notif", &s.notif}};
  for (const auto& [name, role] : all) {
    // The first star reaches the optional and the second its role, which is allowed only after the
    // check. With just `resume` and `notif` set, the result is two pairs in that order.
    if (role->has_value()) out.emplace_back(name, &**role);
  }
  return out;
}

}  // namespace kyt::runtime
