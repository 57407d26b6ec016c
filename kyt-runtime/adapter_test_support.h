#pragma once
// Test helpers for the adapter registry: a temporary adapters folder and
// adapter sources written from manifest text.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kyt-runtime/adapter_registry.h"
#include "test-support/temp_dir.h"

namespace kyt::runtime::testing {

// A minimal harness manifest named `name`, followed by `rest`.
inline std::string harness_manifest(const std::string& name, const std::string& rest = "") {
  return "[adapter]\nname = \"" + name + "\"\nversion = \"1.2.0\"\nmin_kyt_core_version = \"0.30\"\n" + rest;
}

// A minimal shell manifest named `name` whose [shell] holds `shell_keys`.
inline std::string shell_manifest(const std::string& name, const std::string& shell_keys,
                                  const std::string& rest = "") {
  return "[adapter]\nname = \"" + name +
         "\"\nkind = \"shell\"\nversion = \"1\"\nmin_kyt_core_version = \"0\"\n[shell]\nspawn = \"sh\"\n" + shell_keys +
         rest;
}

struct AdapterWorld {
  kyt::testing::TempDir tmp;
  std::filesystem::path adapters = tmp / "adapters";

  // Writes <tmp>/src/<folder>/manifest.toml; returns the folder.
  std::filesystem::path source(const std::string& folder, const std::string& manifest) const {
    return tmp.write("src/" + folder + "/manifest.toml", manifest).parent_path();
  }

  // Registers a source made from `manifest`; fails the test on error.
  LoadedAdapter add(const std::string& folder, const std::string& manifest, std::uint64_t at_ms = 1000) const {
    auto r = register_adapter(adapters, source(folder, manifest), at_ms);
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return r ? *r : LoadedAdapter{};
  }
};

}  // namespace kyt::runtime::testing
