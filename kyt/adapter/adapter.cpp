// kyt adapter <action>: the adapters registered on this node, one handler for
// the group; the actions themselves are in adapter/registry.cpp,
// adapter/profiles.cpp and adapter/proofs.cpp.
#include "kyt/adapter/actions.h"

#include <chrono>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "kyt-codec/terminal_text.h"

#include "kyt-cli/cli_output.h"
#include "kyt-codec/utf8.h"
#include "kyt-platform/child_process.h"
#include "kyt-platform/overloaded.h"
#include "kyt-runtime/bounded_run.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::cli {
namespace {

// The time limit conduct_template gives to one template run.
constexpr auto kLifecycleBound = std::chrono::seconds(300);

// A clock set before the epoch gives 0. Without the check, -5 ms cast to unsigned would become
// 18446744073709551611.
std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

using platform::Overloaded;

using AdapterV = decltype(AdapterAction::action);

// Maps each action word to the function that builds its record. The words must equal the `.name`
// values in adapter/entries.h, and the ids and kinds read must match the argument definitions
// there: `text` for required values, `opt_text` for optional ones, `flag` for flags.
constexpr ActionReader<AdapterV> kReaders[] = {
    {"add",
     [](FieldReader& r) -> AdapterV {
       // The fields are filled by position. Five optional texts and two flags follow each other,
       // so a swapped pair would still compile; keep the order of AdapterAction::Add.
       return AdapterAction::Add{r.opt_text("path"), r.opt_text("github"), r.opt_text("release"), r.opt_text("tag"),
                                 r.opt_text("asset"),  r.flag("gh"),          r.flag("https")};
     }},
    {"remove", [](FieldReader& r) -> AdapterV { return AdapterAction::Remove{r.text("name"), r.flag("force")}; }},
    {"list", [](FieldReader&) -> AdapterV { return AdapterAction::List{}; }},
    {"version", [](FieldReader& r) -> AdapterV { return AdapterAction::Version{r.text("option")}; }},
    {"create-profile",
     [](FieldReader& r) -> AdapterV {
       return AdapterAction::CreateProfile{r.text("adapter"), r.text("name"), r.opt_text("from")};
     }},
    {"delete-profile",
     [](FieldReader& r) -> AdapterV { return AdapterAction::DeleteProfile{r.text("adapter"), r.text("name")}; }},
    {"get-string",
     [](FieldReader& r) -> AdapterV { return AdapterAction::GetString{r.text("option"), r.text("key")}; }},
    {"digest-proof",
     [](FieldReader& r) -> AdapterV {
       // Braced initialisers are evaluated from left to right, so the reads happen in the order of
       // the fields.
       return AdapterAction::DigestProof{r.text("option"), r.opt_text("sample"), r.opt_text("session"),
                                         r.opt_text("dir"), r.opt_text("manifest")};
     }},
    {"translate-proof",
     [](FieldReader& r) -> AdapterV {
       // `event` is read with text() although it is typed as an option, because its definition is
       // marked as required.
       return AdapterAction::TranslateProof{r.text("option"), r.text("event"), r.opt_text("session"), r.opt_text("dir"),
                                            r.opt_text("manifest")};
     }},
    {"set-string",
     [](FieldReader& r) -> AdapterV {
       // All three are plain texts, so only the order tells them apart: `set-string a:p k v` gives
       // option `a:p`, key `k` and value `v`.
       return AdapterAction::SetString{r.text("option"), r.text("key"), r.text("value")};
     }},
    {"update", [](FieldReader& r) -> AdapterV { return AdapterAction::Update{r.opt_text("name")}; }},
    {"use", [](FieldReader& r) -> AdapterV { return AdapterAction::Use{r.text("target"), r.flag("clear")}; }},
};

}  // namespace

// There are three ways out: no run result (the error is printed), a non-zero exit code (the code
// in words plus the template's own output), and exit code 0. Mind the sense of the result: true
// means failure.
bool conduct_template(std::string_view label, const std::string& tmpl) {
  auto run = runtime::run_template(tmpl, {}, kLifecycleBound);
  if (!run) {
    print_err(fmt::format("ADAPTER_{}_FAIL: {}\n", label, run.error().to_string()));
    return true;
  }
  if (run->exit_code != 0) {
    // Stays empty when the template printed nothing but white space; the message then ends after
    // the exit words.
    std::string detail;
    const std::string err(proto::trim_white_space(proto::utf8_lossy(run->err)));
    const std::string out(proto::trim_white_space(proto::utf8_lossy(run->out)));
    // Error output is preferred, and normal output is used only when the former is empty after
    // trimming. With "\n" on the one and "disk full" on the other, the detail is " — disk full".
    if (!err.empty()) {
      detail = " — " + err;
    } else if (!out.empty()) {
      detail = " — " + out;
    }
    const std::string ended = platform::exit_words(run->exit_code);
    // The detail is the template's own output: no control character of it
    // reaches the terminal.
    print_err(fmt::format("ADAPTER_{}_FAIL: the command {}{}\n", label, ended, proto::terminal_safe(detail)));
    return true;
  }
  // Success goes out through print_err like the failures, not as part of the command's regular
  // output.
  print_err(fmt::format("ADAPTER_{}_OK\n", label));
  return false;
}

// The folder, time and output mode are fixed once in the frame, so every step of an action sees
// the same time. The visit needs a branch for each alternative: a new action without one does not
// compile. The chosen handler's exit code is returned as it is.
int cmd_adapter(const AdapterAction& action, bool json) {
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
                        [&](const AdapterAction::Update& a) { return adapter_update(frame, a); },
                        [&](const AdapterAction::Use& a) { return adapter_use(frame, a); },
                    },
                    action.action);
}

// read_action does the choosing by word and the reading; its error is handed on unchanged, and a
// built variant is moved into the record.
std::expected<AdapterAction, CliError> AdapterAction::from_arg_matches(ArgMatches& m) {
  auto action = read_action(m, kReaders);
  if (!action) return std::unexpected(action.error());
  return AdapterAction{std::move(*action)};
}

}  // namespace kyt::cli
