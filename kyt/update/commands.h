#pragma once
// What `update fetch` and `update apply` share: the release repository and
// its addresses, and the apply step that `fetch --apply` runs.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kyt/command_table.h"

namespace kyt::cli {

// KYT_INSTALL_REPO when set (valid UTF-8, not empty), else the project's
// release repository.
std::string release_repository();

// "<origin>/<repo>/releases/latest/download", or ".../releases/download/<tag>".
std::string release_download_base(std::string_view origin, std::string_view repo,
                                  const std::optional<std::string>& tag);
// The download base, "/" and the asset name.
std::string release_asset_url(std::string_view origin, std::string_view repo, const std::optional<std::string>& tag,
                              std::string_view asset);

// The page of releases of the release repository (the changelog link).
std::string releases_page();

// `<data home>/releases` and `<data home>/identity/release-keys.json`.
std::filesystem::path releases_folder();
std::filesystem::path release_keys_path();

int cmd_update_fetch(const UpdateAction::Fetch& a);
int cmd_update_apply(const UpdateAction::Apply& a);

}  // namespace kyt::cli
