// The `adapter` command: its common frame and the dispatch to one action.
#include "kyt/adapter_cmd.h"

#include <chrono>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"

#include "kyt-codec/utf8.h"
#include "kyt-runtime/bounded_run.h"
#include "kyt-store/data_home_paths.h"
#include "kyt/cli_output.h"

namespace kyt::cli {
namespace {

// Longest time one lifecycle template may run: five minutes, handed to run_template by
// conduct_template.
constexpr auto kLifecycleBound = std::chrono::seconds(300);

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which the unsigned cast would turn into
  // a huge time, so it becomes 0.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Joins the lambdas of cmd_adapter into one callable, so that std::visit picks the call operator
// by the alternative's type. An action that no lambda accepts is a compile error.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

int not_available(std::string_view what) {
  print_err(fmt::format("NOT_AVAILABLE: {} is not available in this build\n", what));
  return 1;
}

}  // namespace

// Turns both kinds of slash into dashes, so the result has no path separator: "team/tools" becomes
// "team-tools". The repo name cannot be recovered from it, since a dash may have been there
// before.
std::string flatten_repo_name(std::string_view repo) {
  std::string flat(repo);
  for (char& c : flat) {
    if (c == '/' || c == '\\') c = '-';
  }
  return flat;
}

// The result is true on failure and false on success, the reverse of the usual sense. The outcome
// line is already printed by then, so a caller needs only the flag.
bool conduct_template(std::string_view label, const std::string& tmpl) {
  auto run = runtime::run_template(tmpl, {}, kLifecycleBound);
  if (!run) {
    print_err(fmt::format("ADAPTER_{}_FAIL: {}\n", label, run.error().to_string()));
    return true;
  }
  // exit_code is optional, and an empty one compares unequal to 0, so a run that ended without an
  // exit code counts as failed too.
  if (run->exit_code != 0) {
    std::string detail;
    // Trimming comes before the empty check, so an error stream of only a newline falls through to
    // standard output. Only one of the two is shown, with the error stream first.
    const std::string err(proto::trim_white_space(proto::utf8_lossy(run->err)));
    const std::string out(proto::trim_white_space(proto::utf8_lossy(run->out)));
    if (!err.empty()) {
      detail = " — " + err;
    } else if (!out.empty()) {
      detail = " — " + out;
    }
    // Exit code 3 is printed as "exit Some(3)", a missing one as "exit None".
    const std::string code = run->exit_code ? fmt::format("Some({})", *run->exit_code) : std::string("None");
    // The detail is the template's own output: no control character of it
    // reaches the terminal.
    print_err(fmt::format("ADAPTER_{}_FAIL: exit {}{}\n", label, code, proto::terminal_safe(detail)));
    return true;
  }
  print_err(fmt::format("ADAPTER_{}_OK\n", label));
  return false;
}

int cmd_adapter(const AdapterAction& action, bool json) {
  // The folder, time and output mode are taken once here, so the handler sees one fixed moment.
  // The frame is a local lent by reference and lasts until the visit returns.
  const AdapterFrame frame{store::adapters_dir(), now_ms(), json};
  return std::visit(Overloaded{
                        [&](const AdapterAction::Add& a) { return adapter_add(frame, a); },
                        [&](const AdapterAction::Remove& a) { return adapter_remove(frame, a); },
                        [&](const AdapterAction::List&) { return adapter_list(frame); },
                        [&](const AdapterAction::Version& a) { return adapter_version(frame, a); },
                        [&](const AdapterAction::CreateProfile& a) { return adapter_create_profile(frame, a); },
                        [&](const AdapterAction::DeleteProfile& a) { return adapter_delete_profile(frame, a); },
                        [&](const AdapterAction::GetString& a) { return adapter_get_string(frame, a); },
                        [&](const AdapterAction::DigestProof& a) { return adapter_digest_proof(frame, a); },
                        [&](const AdapterAction::TranslateProof& a) { return adapter_translate_proof(frame, a); },
                        [&](const AdapterAction::SetString& a) { return adapter_set_string(frame, a); },
                        [&](const AdapterAction::Update&) { return not_available("kyt adapter update"); },
                        [&](const AdapterAction::Use& a) { return adapter_use(frame, a); },
                    },
                    action.action);
}

}  // namespace kyt::cli
