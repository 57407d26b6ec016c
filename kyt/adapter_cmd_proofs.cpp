// `adapter digest-proof` and `translate-proof`: the manifest they prove and
// the checks made before anything runs.
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kyt-proto/utf8.h"
#include "kyt-runtime/adapter_files.h"
#include "kyt-runtime/adapter_load.h"
#include "kyt-runtime/manifest_validate.h"
#include "kyt-runtime/translation_binary.h"
#include "kyt/adapter_cmd.h"
#include "kyt/cli_output.h"

namespace kyt::cli {
namespace fs = std::filesystem;
namespace {

struct ProofTarget {
  fs::path install_dir;
  runtime::Manifest manifest;
};

// The manifest to prove and the folder its programs resolve in: a manifest
// file or install folder on disk when given (no registry, no profile), else
// the registered adapter with the option's profile.
std::expected<ProofTarget, std::string> resolve_adapter_manifest(const fs::path& adapters_dir,
                                                                 const std::string& option, const OptText& dir,
                                                                 const OptText& manifest) {
  if (dir || manifest) {
    const fs::path file = manifest ? fs::path(*manifest) : fs::path(*dir) / "manifest.toml";
    fs::path install = dir ? fs::path(*dir) : file.parent_path();
    if (install.empty()) install = ".";
    const std::string shown = proto::utf8_lossy(file.native());
    auto text = runtime::read_utf8_file(file);
    if (!text) return std::unexpected(fmt::format("read manifest {}: {}", shown, text.error().text));
    auto parsed = runtime::parse_manifest(*text);
    if (!parsed) return std::unexpected(fmt::format("parse manifest {}: {}", shown, parsed.error().to_string()));
    return ProofTarget{std::move(install), std::move(*parsed)};
  }
  auto loaded = runtime::load_adapter(adapters_dir, option);
  if (!loaded) return std::unexpected(loaded.error().to_string());
  return ProofTarget{fs::path(loaded->record.source_dir), std::move(loaded->manifest)};
}

int not_available(std::string_view what) {
  print_err(fmt::format("NOT_AVAILABLE: {} is not available in this build\n", what));
  return 1;
}

}  // namespace

int adapter_digest_proof(const AdapterFrame& frame, const AdapterAction::DigestProof& a) {
  auto target = resolve_adapter_manifest(frame.adapters_dir, a.option, a.dir, a.manifest);
  if (!target) {
    print_err(fmt::format("DIGEST_PROOF_FAIL:{}: {}\n", a.option, target.error()));
    return 1;
  }
  if (!target->manifest.digest) {
    print_err(fmt::format("DIGEST_PROOF_NO_SECTION:{}: adapter declares no [digest] extractor\n", a.option));
    return 2;
  }
  // Running the extractor needs the daemon's digest-source routine.
  return not_available("kyt adapter digest-proof");
}

int adapter_translate_proof(const AdapterFrame& frame, const AdapterAction::TranslateProof& a) {
  auto target = resolve_adapter_manifest(frame.adapters_dir, a.option, a.dir, a.manifest);
  if (!target) {
    print_err(fmt::format("TRANSLATE_PROOF_FAIL:{}: {}\n", a.option, target.error()));
    return 1;
  }
  const auto& section = target->manifest.message_idle_translation_binary;
  if (!section) {
    print_err(fmt::format("TRANSLATE_PROOF_NO_SECTION:{}: adapter declares no [message-idle-translation-binary]\n",
                          a.option));
    return 2;
  }
  const auto words = runtime::translation_command(*section, target->install_dir, target->manifest.adapter.name);
  if (!words) {
    print_err(fmt::format("TRANSLATE_PROOF_EMPTY:{}: translation binary resolves to nothing\n", a.option));
    return 2;
  }
  // Driving the binary needs the broker's translation process.
  return not_available("kyt adapter translate-proof");
}

}  // namespace kyt::cli
