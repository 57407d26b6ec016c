#pragma once
// Test helpers for the manifest readers: read one text on both routes and
// hold the results against a record or a fault.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kyt-runtime/manifest.h"
#include "kyt-runtime/manifest_read.h"
#include "kyt-runtime/toml_value.h"

namespace kyt::runtime::testing {

// A valid adapter table, for snippets that test another section.
inline const std::string kAdapter =
    "[adapter]\nname = \"a\"\nversion = \"1.0\"\nmin_kyt_core_version = \"0.1\"\n";

inline std::expected<Manifest, TomlError> read_value_route(std::string_view text) {
  auto tree = parse_toml_value(text);
  EXPECT_TRUE(tree.has_value()) << (tree ? "" : tree.error().to_string());
  if (!tree) return std::unexpected(tree.error());
  return read_manifest_value(std::move(*tree));
}

inline std::string joined_path(const TomlError& e) {
  std::string out;
  for (const std::string& k : e.key_path) out += (out.empty() ? "" : ".") + k;
  return out;
}

// Reads `text` on both routes, expects the same record from each and from the
// value tree that the record is written back to; returns the record.
inline Manifest read_same(std::string_view text) {
  auto doc = read_manifest_document(text);
  EXPECT_TRUE(doc.has_value()) << text << "\n" << (doc ? "" : doc.error().to_string());
  auto val = read_value_route(text);
  EXPECT_TRUE(val.has_value()) << text << "\n" << (val ? "" : val.error().to_string());
  if (!doc || !val) return {};
  EXPECT_EQ(*doc, *val) << text;
  auto tree = manifest_to_value(*doc);
  EXPECT_TRUE(tree.has_value());
  if (tree) {
    auto back = read_manifest_value(std::move(*tree));
    EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().to_string());
    if (back) {
      EXPECT_EQ(*back, *doc) << "written back: " << text;
    }
  }
  return *doc;
}

// A manifest snippet that both routes refuse.
struct Fault {
  std::string text;
  std::string message;         // on both routes, unless value_message is set
  std::size_t line = 0;        // document route position
  std::size_t column = 0;
  std::string path;            // key path of the failing value
  std::string value_message;   // the value route's message where it differs
};

inline void expect_fault(const Fault& f) {
  SCOPED_TRACE(f.text);
  auto doc = read_manifest_document(f.text);
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().message, f.message);
  ASSERT_TRUE(doc.error().position.has_value());
  EXPECT_EQ(doc.error().position->line, f.line);
  EXPECT_EQ(doc.error().position->column, f.column);
  EXPECT_EQ(joined_path(doc.error()), f.path);
  auto val = read_value_route(f.text);
  ASSERT_FALSE(val.has_value());
  EXPECT_EQ(val.error().message, f.value_message.empty() ? f.message : f.value_message);
  EXPECT_FALSE(val.error().position.has_value());
  EXPECT_EQ(joined_path(val.error()), f.path);
}

inline void expect_faults(const std::vector<Fault>& faults) {
  for (const Fault& f : faults) expect_fault(f);
}

}  // namespace kyt::runtime::testing
