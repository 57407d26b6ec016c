#pragma once
// The version of this program: printed by `--version`, answered by the
// broker's "broker-image" and compared with adapters' minimum versions.
#include <string_view>

namespace kyt::proto {

inline constexpr std::string_view kProgramVersion = "0.30.5";

// Where releases are published: the web origin, the repository, its page and
// its page of releases (the changelog link). A macro as well, so that string
// literals can be built from it.
#define KYT_RELEASE_REPOSITORY_PAGE "https://github.com/Dornwick/kyt-releases"
inline constexpr std::string_view kReleaseOrigin = "https://github.com";
inline constexpr std::string_view kReleaseRepository = "Dornwick/kyt-releases";
inline constexpr std::string_view kReleaseRepositoryPage = KYT_RELEASE_REPOSITORY_PAGE;
inline constexpr std::string_view kReleasesPage = KYT_RELEASE_REPOSITORY_PAGE "/releases";
static_assert(kReleaseRepositoryPage.starts_with(kReleaseOrigin) &&
              kReleaseRepositoryPage.substr(kReleaseOrigin.size() + 1) == kReleaseRepository);

}  // namespace kyt::proto
