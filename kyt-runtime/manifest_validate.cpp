/*
 * Turns manifest text into a checked Manifest, or into an error that says which stage refused it.
 * parse_manifest first runs the document reader, whose faults become parse errors, and then
 * validate_manifest, which applies the rules that depend on several fields or on a field's
 * content. Validation goes section by section and stops at the first broken rule, so one call
 * reports one problem. It only reads the manifest, and sections that are absent are skipped unless
 * the adapter kind demands them.
 */
#include "kyt-runtime/manifest_validate.h"

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-runtime/manifest_read.h"

namespace kyt::runtime {
namespace {

// Empty or made only of white space.
bool blank(std::string_view s) { return proto::trim_white_space(s).empty(); }

// Wraps the message as an error result, so a check can refuse the manifest in a single return.
std::expected<void, ManifestError> fail(std::string message) {
  return std::unexpected(ManifestError::invalid(std::move(message)));
}

}  // namespace

// `text` holds the full message for an invalid manifest but only the profile name for an unknown
// profile. That last kind leaves the switch, so the function ends in a return on each path.
std::string ManifestError::to_string() const {
  switch (kind) {
    case Kind::parse: return "manifest parse error: " + parse_error.to_string();
    case Kind::invalid: return "manifest invalid: " + text;
    case Kind::unknown_profile: break;
  }
  return fmt::format("unknown adapter profile '{}'", text);
}

std::expected<void, ManifestError> validate_manifest(const Manifest& m) {
  const Adapter& a = m.adapter;
  // The name is checked first because later messages quote it to identify the adapter.
  if (blank(a.name)) return fail("adapter.name must not be empty");
  if (blank(a.version)) return fail(fmt::format("adapter '{}': version must not be empty", a.name));

  if (a.kind == AdapterKind::shell) {
    if (!m.shell) return fail(fmt::format("shell adapter '{}' is missing its [shell] section", a.name));
    // The rule runs one way: an enabled tunnel without a protocol label passes.
    if (m.shell->tunnel.protocol && !m.shell->tunnel.enable) {
      return fail(
          "[shell.tunnel]: `protocol` label needs `enable = true` — the label only describes an "
          "enabled tunnel's opaque wire");
    }
    // Entries are visited in key order, so with several bad capabilities the first by name is
    // reported. Leaving out `require_approval` means `none`, so a `class_key` on its own is
    // refused too.
    for (const auto& [op, cap] : m.shell->capabilities) {
      if (cap.class_key && cap.require_approval == ShellApproval::none) {
        return fail(fmt::format(
            "[shell.capabilities.{}]: `class_key` needs a gated `require_approval` "
            "(remembered|always) — a class key only scopes a grant",
            op));
      }
    }
  } else if (m.shell) {
    // Any kind other than shell ends up here when a shell table is present, so the table is
    // refused and not silently ignored.
    return fail(fmt::format(
        "harness adapter '{}' must not declare a [shell] section (set kind = \"shell\")", a.name));
  }

  if (m.history) {
    const History& h = *m.history;
    // Only presence is tested in this section; a blank command or template would pass.
    if (h.strategy == HistoryStrategy::fetcher && !h.fetcher) {
      return fail("[history] strategy = \"fetcher\" requires `fetcher`");
    }
    if (h.strategy == HistoryStrategy::locate_normalize &&
        (!h.locate_template || !h.normalize_command)) {
      return fail(
          "[history] strategy = \"locate_normalize\" requires both `locate_template` and "
          "`normalize_command`");
    }
  }

  if (m.digest) {
    const DigestSection& d = *m.digest;
    if (blank(d.extractor)) return fail("[digest] requires a non-empty `extractor` command");
    // The digest can borrow the history's `locate_template`, whatever strategy the history itself
    // uses. With neither that nor its own `source` there is nothing to read from.
    if (d.strategy == DigestStrategy::locate_normalize && !d.source &&
        !(m.history && m.history->locate_template)) {
      return fail(
          "[digest] strategy = \"locate_normalize\" needs `source` (own-source) or a [history] "
          "`locate_template` to read from (use strategy = \"fetcher\" if the extractor locates "
          "itself; a log-less adapter pushes via `api digest-entry` and declares no [digest])");
    }
    // Leaving the key out is allowed; only an explicit zero is refused.
    if (d.window_turns && *d.window_turns == 0) {
      return fail("[digest] `window_turns` must be greater than 0");
    }
  }

  if (const auto& t = m.message_idle_translation_binary) {
    // Checked first, so the two checks below deal with at most one key being set. A table with
    // neither key passes.
    if (t->command && t->path) {
      return fail(
          "[message-idle-translation-binary] declare exactly one of `command` or `path` (both "
          "set; `path` is deprecated — prefer `command`)");
    }
    if (t->command && blank(*t->command)) {
      return fail("[message-idle-translation-binary] `command` must be non-empty");
    }
    if (!t->command && t->path && blank(*t->path)) {
      return fail(
          "[message-idle-translation-binary] `path` must be non-empty (omit the table entirely "
          "for no translation binary)");
    }
  }

  // An empty string counts as a value here; only a missing one is refused.
  for (const auto& [name, var] : m.env) {
    if (var.direction == EnvDirection::inject && !var.value) {
      return fail(fmt::format("[env.{}] direction = \"inject\" requires a `value`", name));
    }
  }

  if (m.update) {
    const Update& u = *m.update;
    switch (u.avenue) {
      case UpdateAvenue::delegated:
        if (!u.command) return fail("[update] avenue = \"delegated\" requires `command`");
        break;
      case UpdateAvenue::file_pull:
        if (!u.repo) return fail("[update] avenue = \"file_pull\" requires `repo`");
        // `signing_key` is demanded for this avenue alone, and its content is not examined at this
        // point.
        if (!u.signing_key) {
          return fail("[update] avenue = \"file_pull\" requires `signing_key` (adapter content signing)");
        }
        break;
      case UpdateAvenue::gh_release:
        if (!u.repo) {
          return fail(
              "[update] avenue = \"gh_release\" requires `repo` (the user/repo whose GitHub "
              "releases ship updates)");
        }
        break;
    }
    // Applies to every avenue. The reader already insists that `command` is present, so what
    // remains to catch is an empty or white-space one.
    if (u.post && blank(u.post->command)) {
      return fail("[update.post] `command` must be non-empty (omit the table for no post-step)");
    }
  }
  return {};
}

// The order matters: the rules need a complete record, so text that cannot be read returns its
// parse error and is never validated. The manifest is moved out on success, which avoids copying
// it.
std::expected<Manifest, ManifestError> parse_manifest(std::string_view text) {
  auto m = read_manifest_document(text);
  if (!m) return std::unexpected(ManifestError::parse(std::move(m.error())));
  if (auto v = validate_manifest(*m); !v) return std::unexpected(std::move(v.error()));
  return std::move(*m);
}

}  // namespace kyt::runtime
