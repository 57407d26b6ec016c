#pragma once
// The actions of the `adapter` command (adapter/adapter.cpp): register, list,
// version, profile, string, active-profile and proof actions on this node's
// adapters.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "kyt-cli/adapter_release.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// Names, paths and errors of adapters come from manifests and folders that
// third parties wrote: no control character of theirs reaches the terminal.
std::string adapter_safe(std::string_view text);
// A path as UTF-8 text, bytes that are not replaced.
std::string adapter_path_text(const std::filesystem::path& p);
// Removes `p` and everything below it; a failure is ignored.
void remove_quietly(const std::filesystem::path& p);

// Runs one lifecycle template of a manifest (no substitution keys, 300 s) and
// prints ADAPTER_{label}_OK or ADAPTER_{label}_FAIL; returns true when it
// failed.
bool conduct_template(std::string_view label, const std::string& tmpl);

// What every action works on.
struct AdapterFrame {
  std::filesystem::path adapters_dir;
  std::uint64_t now_ms = 0;
  bool json = false;
};

// The actions, by group (each returns the exit code).
int adapter_add(const AdapterFrame& frame, const AdapterAction::Add& add);
int adapter_remove(const AdapterFrame& frame, const AdapterAction::Remove& remove);
int adapter_list(const AdapterFrame& frame);
int adapter_version(const AdapterFrame& frame, const AdapterAction::Version& version);
int adapter_create_profile(const AdapterFrame& frame, const AdapterAction::CreateProfile& a);
int adapter_delete_profile(const AdapterFrame& frame, const AdapterAction::DeleteProfile& a);
int adapter_get_string(const AdapterFrame& frame, const AdapterAction::GetString& a);
int adapter_set_string(const AdapterFrame& frame, const AdapterAction::SetString& a);
int adapter_use(const AdapterFrame& frame, const AdapterAction::Use& a);
int adapter_update(const AdapterFrame& frame, const AdapterAction::Update& a);
int adapter_digest_proof(const AdapterFrame& frame, const AdapterAction::DigestProof& a);
int adapter_translate_proof(const AdapterFrame& frame, const AdapterAction::TranslateProof& a);

}  // namespace kyt::cli
