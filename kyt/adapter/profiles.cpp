// `adapter create-profile`, `delete-profile`, `get-string`, `set-string` and
// `use`.
#include <string>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/message_io.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-json/json_value.h"
#include "kyt-json/json_writer.h"
#include "kyt-runtime/active_profile_resolve.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_option.h"
#include "kyt-runtime/profiles.h"
#include "kyt-runtime/string_files.h"
#include "kyt/adapter/actions.h"

namespace kyt::cli {
namespace {

// All of standard input as UTF-8 text; empty when it cannot be read or is not
// UTF-8.
std::string read_overlay_text() {
  // A failed read and an empty input both end as an empty string, so the caller goes on to write a
  // profile with an empty overlay.
  auto read = read_stdin_bytes();
  // The order of the tests matters: `read` is checked before it is dereferenced.
  return read && proto::utf8_valid(*read) ? std::move(*read) : std::string();
}

// A TOML value as JSON: date-times as their TOML text, non-finite floats as
// null (the writer's rule).
json::Value to_json(const runtime::TomlValue& v) {
  if (v.is_string()) return json::Value(v.as_string());
  if (v.is_integer()) return json::Value(v.as_integer());
  if (v.is_float()) return json::Value(v.as_float());
  if (v.is_boolean()) return json::Value(v.as_boolean());
  if (v.is_datetime()) return json::Value(v.as_datetime().text);
  if (v.is_array()) {
    json::Value out = json::Value::array();
    // Nested values recurse, so the TOML array [1, [true]] becomes a JSON array whose second
    // element is itself an array.
    for (const runtime::TomlValue& e : v.as_array()) out.push_back(to_json(e));
    return out;
  }
  // There is no is_table() test: what matched none of the branches above is taken for a table. A
  // new TOML kind needs its own branch before this line, or it would reach as_table().
  json::Value out = json::Value::object();
  for (const auto& [k, e] : v.as_table()) out.set(k, to_json(e));
  return out;
}

}  // namespace

// The overlay comes from the file in `a.from` when given, else from standard input when that is
// not a terminal, else it stays empty. Typed at a terminal without a file, the command therefore
// does not wait for input.
int adapter_create_profile(const AdapterFrame& frame, const AdapterAction::CreateProfile& a) {
  std::string overlay;
  if (a.from) {
    // A source that cannot be read ends the command before write_local_profile runs, so no profile
    // is made from it.
    auto text = runtime::read_utf8_file(*a.from);
    if (!text) {
      print_err(fmt::format("ADAPTER_PROFILE_SOURCE:{}: {}\n", *a.from, text.error().text));
      return 1;
    }
    overlay = std::move(*text);
  } else if (::isatty(STDIN_FILENO) != 1) {
    overlay = read_overlay_text();
  }
  if (auto written = runtime::write_local_profile(frame.adapters_dir, a.adapter, a.name, overlay); !written) {
    print_err(fmt::format("ADAPTER_PROFILE_CREATE_FAIL:{}:{}: {}\n", a.adapter, a.name, written.error().to_string()));
    return 1;
  }
  print_err(fmt::format("ADAPTER_PROFILE_CREATED:{}:{} (local)\n", a.adapter, a.name));
  return 0;
}

int adapter_delete_profile(const AdapterFrame& frame, const AdapterAction::DeleteProfile& a) {
  if (auto deleted = runtime::delete_local_profile(frame.adapters_dir, a.adapter, a.name); !deleted) {
    print_err(fmt::format("ADAPTER_PROFILE_DELETE_FAIL:{}:{}: {}\n", a.adapter, a.name, deleted.error().to_string()));
    return 1;
  }
  print_err(fmt::format("ADAPTER_PROFILE_DELETED:{}:{}\n", a.adapter, a.name));
  return 0;
}

int adapter_get_string(const AdapterFrame& frame, const AdapterAction::GetString& a) {
  // The result has three outcomes: an error, a successful lookup that found nothing, and a value.
  // The first two print different messages but both exit with 1.
  auto value = runtime::get_adapter_string(frame.adapters_dir, a.option, a.key);
  if (!value) {
    print_err(fmt::format("ADAPTER_STRING_FAIL:{}: {}\n", a.option, value.error().to_string()));
    return 1;
  }
  if (!*value) {
    print_err(fmt::format("ADAPTER_STRING_UNSET:{}: no value at '{}'\n", a.option, a.key));
    return 1;
  }
  // The first star unwraps the expected and the second the optional; both were tested above.
  const runtime::TomlValue& v = **value;
  // A string is printed bare, without JSON quotes, so scripts can use it directly; other kinds are
  // printed as JSON. Both forms pass through a terminal escape, the JSON one after it is fully
  // written.
  print_out((v.is_string() ? proto::terminal_safe(v.as_string()) : json::escape_terminal_controls(json::to_string(to_json(v)))) + "\n");
  return 0;
}

int adapter_set_string(const AdapterFrame& frame, const AdapterAction::SetString& a) {
  const auto [adapter, profile] = runtime::split_adapter_spec(a.option);
  // An option without a profile part names no local profile to write to. That is a usage mistake
  // and exits with 2, while a failed write below exits with 1.
  if (!profile) {
    print_err(fmt::format(
        "ADAPTER_STRING_NO_TARGET:{}: set-string needs a <adapter>:<profile> local target (create-profile first)\n",
        a.option));
    return 2;
  }
  if (auto set = runtime::set_profile_string(frame.adapters_dir, adapter, *profile, a.key, a.value); !set) {
    print_err(fmt::format("ADAPTER_STRING_SET_FAIL:{}:{}: {}\n", a.option, a.key, set.error().to_string()));
    return 1;
  }
  print_err(fmt::format("ADAPTER_STRING_SET:{}:{}\n", a.option, a.key));
  return 0;
}

int adapter_use(const AdapterFrame& frame, const AdapterAction::Use& a) {
  if (a.clear) {
    const auto removed = runtime::clear_active_profile(frame.adapters_dir, a.target);
    // Clearing a pointer that was not set is no error: the command says so and still exits with 0,
    // so it can be repeated.
    if (removed.empty()) {
      print_out(fmt::format("No active-profile pointer was set for '{}'.\n", a.target));
    } else {
      print_out(fmt::format("Cleared the active-profile pointer for {} ({}).\n", a.target, fmt::join(removed, ", ")));
    }
    return 0;
  }
  auto keys = runtime::set_active_profile(frame.adapters_dir, a.target);
  if (!keys) {
    print_err(fmt::format("Could not set '{}' active: {}\n", a.target, keys.error().to_string()));
    return 1;
  }
  print_out(fmt::format("{} is now the active profile for: {}.\n", a.target, fmt::join(*keys, ", ")));
  return 0;
}

}  // namespace kyt::cli
