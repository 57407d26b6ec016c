#pragma once
// Which data home a command run through sudo uses, said when the person may
// not expect it: sudo's usual settings drop KYT_HOME, so such a command
// quietly uses the invoking user's default data home instead of theirs.
#include <optional>
#include <string>

#include "kyt-platform/data_home.h"

namespace kyt::platform {

// For a command run through sudo (`through_sudo`: it has dropped to the
// invoking user, see settle_elevation, so `env` is theirs) with neither
// KYT_HOME nor XDG_DATA_HOME set, when the data home it resolves to does
// not exist yet:
// "SUDO_DATA_HOME: this command uses <path>, a new data home (sudo kept no
// KYT_HOME); for the one in your KYT_HOME run it as sudo
// --preserve-env=KYT_HOME,XDG_RUNTIME_DIR kyt …". nullopt otherwise.
std::optional<std::string> sudo_data_home_note(const EnvLookup& env, bool through_sudo);

}  // namespace kyt::platform
