// kyt endpoint description: show or author a local endpoint's blurb, the
// `resources` key of its info.json. An empty blurb hands the advertised
// description back to the node's configured seed.
#include <fmt/format.h>

#include <string>
#include <type_traits>
#include <variant>

#include "kyt-codec/utf8.h"
#include "kyt-json/json_value.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt/caller_identity.h"
#include "kyt/cli_json_rows.h"
#include "kyt/cli_output.h"
#include "kyt/endpoint_handlers.h"
#include "kyt/endpoint_id_check.h"

namespace kyt::cli {

namespace {

// Stores the trimmed text, so "  hi " is saved as "hi". Text that trims to nothing clears the key
// instead of storing an empty string.
int set(const std::string& id, const std::string& text) {
  const std::string blurb(proto::trim_white_space(text));
  // The view points into blurb, so blurb must stay alive and unchanged until the store call
  // returns.
  const std::optional<std::string_view> value =
      blurb.empty() ? std::nullopt : std::optional<std::string_view>(blurb);
  if (auto done = store::set_info_resources(store::perch_dir(id), value); !done) {
    print_err(fmt::format("DESCRIPTION_FAIL:{}: {}\n", id, done.error().message()));
    return 1;
  }
  if (blurb.empty()) {
    print_err(fmt::format("DESCRIPTION_CLEARED:{} (node seed advertises, if any)\n", id));
  } else {
    print_err(fmt::format("DESCRIPTION_SET:{}: {}\n", id, blurb));
  }
  return 0;
}

// An endpoint whose info cannot be read ends with exit 1 and NO_ENDPOINT, in JSON mode too.
int show(const std::string& id, bool json) {
  auto info = store::read_info_json(store::perch_dir(id));
  if (!info) {
    print_err(fmt::format("NO_ENDPOINT:{}\n", id));
    return 1;
  }
  if (json) {
    json::Value doc = json::Value::object();
    doc.set("id", id);
    // The description key is present either way; without an authored blurb it holds a
    // default-constructed Value, so readers can rely on the key.
    doc.set("description", info->resources ? json::Value(*info->resources) : json::Value());
    return write_json_output(doc);
  }
  print_out(info->resources ? *info->resources + "\n"
                            : std::string("(no authored blurb \u2014 the node seed advertises, if any)\n"));
  return 0;
}

}  // namespace

// The id comes from the action if it names one, otherwise from resolve_self_id. The json flag
// affects only showing, not setting.
int cmd_endpoint_description(const std::optional<DescriptionAction>& action, bool json) {
  OptText given;
  if (action) {
    // The generic lambda is compiled for every alternative, so each action type must have an id
    // member that can be assigned to OptText.
    std::visit([&](const auto& a) { given = a.id; }, action->action);
  }
  const std::optional<std::string> id = given ? given : resolve_self_id();
  if (!id) {
    print_err("NO_SELF: name an endpoint (--id <id> or $ULK_SESSION_ID)\n");
    return 1;
  }
  // Must run before set or show, because both turn the id into a directory path through perch_dir.
  if (!id_usable_as_path(*id)) return kInvalidIdExit;
  if (action) {
    // Any action other than Set, and no action at all, falls through to show.
    if (const auto* s = std::get_if<DescriptionAction::Set>(&action->action)) return set(*id, s->text);
  }
  return show(*id, json);
}

}  // namespace kyt::cli
