/*
 * Decides what the user sees once an adapter was installed or updated. Without an update section
 * nothing is printed; without a post step the section's message is shown if the update was
 * applied. With a post step, the step runs in the adapter's folder, and its exit code and output
 * choose between an error line, the message and the step's own text.
 */
#include "kyt-cli/adapter_update_message.h"

#include <chrono>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "kyt-cli/cli_output.h"
#include "kyt-cli/helpfmt.h"
#include "kyt-codec/utf8.h"
#include "kyt-json/json_value.h"
#include "kyt-json/json_writer.h"
#include "kyt-platform/child_process.h"
#include "kyt-runtime/bounded_run.h"

namespace kyt::cli {
namespace {

constexpr auto kPostBound = std::chrono::seconds(120);
// A post step asks for the manifest's message by printing exactly this text; surrounding white
// space is trimmed before the comparison.
constexpr std::string_view kShowMessage = "!!update-message!!";

std::string trimmed(std::string_view bytes) { return std::string(proto::trim_white_space(proto::utf8_lossy(bytes))); }

}  // namespace

bool render_adapter_update_message(const runtime::Manifest& manifest, std::string_view name, bool applied,
                                   std::string_view previous_version, std::string_view version,
                                   const std::filesystem::path& adapter_dir) {
  if (!manifest.update) return true;
  const runtime::Update& update = *manifest.update;
  std::optional<std::string> message;
  if (update.message) message = render_help_markdown(*update.message, stdout_color_enabled());
  const auto show_message = [&] {
    if (message) print_out(*message + "\n");
  };
  if (!update.post) {
    if (applied) show_message();
    return true;
  }

  json::Value input = json::Value::object();
  // The step runs even when nothing was applied, so this flag is how it can tell the two cases
  // apart.
  input.set("adapter_applied", applied);
  input.set("adapter_name", std::string(name));
  input.set("profile_name", nullptr);
  input.set("version", std::string(version));
  input.set("previous_version", std::string(previous_version));
  input.set("adapter_dir", proto::utf8_lossy(adapter_dir.native()));
  runtime::SubstitutionMap keys;
  runtime::set_adapter_substitutions(keys, adapter_dir, std::string(name));
  auto run = runtime::run_template_in(update.post->command, keys, kPostBound, json::to_string(input), adapter_dir);
  if (!run) {
    print_err(fmt::format("ADAPTER_UPDATE_POST_FAIL:{}: post-step did not run: {}\n", name, run.error().to_string()));
    // An applied update still shows its message when the step fails; the false result reports the
    // failure to the caller.
    if (applied) show_message();
    return false;
  }
  if (run->exit_code != 0) {
    const std::string err = trimmed(run->err);
    print_err(fmt::format("ADAPTER_UPDATE_POST_FAIL:{}: post-step {}{}\n", name,
                          platform::exit_words(run->exit_code), err.empty() ? std::string() : " — " + err));
    if (applied) show_message();
    return false;
  }
  const std::string out = trimmed(run->out);
  // Here the step decides, so the message appears even when applied is false. Empty output prints
  // nothing, and other text is rendered as Markdown.
  if (out == kShowMessage) {
    show_message();
  } else if (!out.empty()) {
    print_out(render_help_markdown(out, stdout_color_enabled()) + "\n");
  }
  return true;
}

}  // namespace kyt::cli
