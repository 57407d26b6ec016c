// `api psyche-download` and `api hint`: the resume context a session starts
// with, and the keyword hints its messages earn (each at most once per
// harness session).
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "kyt-cli/message_io.h"
#include "kyt-codec/siphash.h"
#include "kyt-context/project_identity.h"
#include "kyt-psyche/psyche_context.h"
#include "kyt-runtime/hint_match.h"
#include "kyt-store/atomic_file.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/read_text_file.h"
#include "kyt/api/api.h"
#include "kyt/api/common.h"

namespace kyt::cli {

namespace fs = std::filesystem;

// Hashes the hint's content into 16 hex digits. The key is fixed at zero because the id is stored
// in hints-seen and must come out the same in later processes. Editing a keyword, the text or the
// regex flag gives a new id, so the hint can be shown again.
std::string hint_id(const runtime::Hint& hint) {
  proto::SipHasher13 h(0, 0);
  std::uint64_t count = hint.keywords.size();
  char le[8];
  // Shifting writes the count lowest byte first on any machine: 2 keywords give 02 followed by
  // seven zero bytes.
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((count >> (8 * i)) & 0xFF);
  h.write(std::string_view(le, 8));
  // The end byte 0xFF never occurs in valid UTF-8, so it keeps neighbours apart: "ab","c" and
  // "a","bc" would otherwise feed the same bytes.
  const char end = static_cast<char>(0xFF);
  for (const std::string& k : hint.keywords) {
    h.write(k);
    h.write(std::string_view(&end, 1));
  }
  h.write(hint.text);
  h.write(std::string_view(&end, 1));
  const char flag = hint.regex ? 1 : 0;
  h.write(std::string_view(&flag, 1));
  return fmt::format("{:016x}", h.finish());
}

int print_resume_context(std::string_view id, const std::optional<runtime::Manifest>& manifest) {
  std::string key;
  // The key stays empty when the perch has no readable record or the record has no cwd; the
  // context is still requested.
  if (auto info = store::read_info_json(store::perch_dir(id)); info && info->cwd) key = store::project_key(*info->cwd);
  std::optional<fs::path> commune, signoff;
  if (manifest && manifest->session.commune_dir)
    commune = fs::path(*manifest->session.commune_dir) / (std::string(id) + "-commune.md");
  if (manifest && manifest->session.signoff_dir)
    signoff = fs::path(*manifest->session.signoff_dir) / (std::string(id) + "-signoff.md");
  auto context = psyche::assemble_psyche_context(id, key, commune, signoff);
  // A failed assembly and an empty one are reported alike, with status 0, so having nothing to
  // resume does not fail the caller.
  if (!context || context->empty()) {
    api_line(fmt::format("NO-CONTEXT:{}", id));
    return 0;
  }
  (void)write_stdout(*context);
  return 0;
}

// Prints at most one hint per call: the first in manifest order that matches the message and is
// not yet in the session's seen file.
int print_hint(const AdapterContract& contract, std::string_view session_id) {
  if (!contract.manifest) {
    api_line("NO_MANIFEST: hint needs --manifest");
    return 1;
  }
  const runtime::Manifest& m = *contract.manifest;
  if (m.hints.empty()) return 0;
  const std::string message = read_stdin_text();
  if (message.empty()) return 0;

  // session_scratch_dir turns "", "." and ".." into plain folder names, so
  // the seen file always stays inside the sessions folder.
  const fs::path folder = store::session_scratch_dir(session_id);
  const fs::path seen_file = folder / "hints-seen";
  std::set<std::string> seen;
  // A missing or unreadable file leaves the set empty, so every hint counts as unseen.
  if (auto text = store::read_text_file(seen_file)) {
    std::string_view rest = *text;
    while (!rest.empty()) {
      const auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      if (!line.empty()) seen.emplace(line);
      // The file is written without a final line feed, so the last id ends here: "a\nb" yields
      // "a", then "b" with nl at npos.
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  for (const runtime::Hint& hint : m.hints) {
    const std::string hid = hint_id(hint);
    if (seen.contains(hid)) continue;
    auto keyword = runtime::match_hint(hint, message);
    if (!keyword) continue;
    seen.insert(hid);
    std::string joined;
    for (const std::string& s : seen) {
      if (!joined.empty()) joined += '\n';
      joined += s;
    }
    // The whole set is rewritten before the hint is printed. A failed save is ignored: the hint
    // still appears, but may appear again on a later message.
    if (store::create_dir_all(folder)) (void)store::replace_file(seen_file, joined);
    (void)write_stdout(
        fmt::format("keyword hint for KYT adapter {}: \"{}\"-->{}\n", m.adapter.name, *keyword, hint.text));
    // Further matching hints are not recorded, so they remain available to later messages.
    return 0;
  }
  return 0;
}

}  // namespace kyt::cli
