#pragma once
// Consent grants, identity/trust/grants.json: each row lets an agent use one
// gated capability on a node, node-wide or for one narrower target (the
// qualifier). The store is default-deny: without a matching row consent is
// needed or the operation is refused.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_record.h"
#include "kyt-store/store_error.h"

namespace kyt::store {

struct GrantRow {
  std::string capability;
  std::string agent;
  std::string node;
  std::optional<std::string> qualifier;  // none: the node-wide row

  bool operator==(const GrantRow&) const = default;
};

inline auto json_schema(json::For<GrantRow>) {
  return json::record("GrantRow", json::req("capability", &GrantRow::capability),
                      json::req("agent", &GrantRow::agent), json::req("node", &GrantRow::node),
                      json::def("qualifier", &GrantRow::qualifier, json::skip_none));
}

// identity/trust/grants.json
std::filesystem::path grants_path();

struct GrantStore {
  std::vector<GrantRow> rows;

  // The store of one whole file text, or the first decode error.
  static std::expected<GrantStore, json::Error> from_json(std::string_view text);
  // The pretty JSON text of the store (no line break at the end).
  std::string to_json() const;

  // The store of grants.json (or `path`); empty when the file is missing or
  // does not decode (default-deny). Io naming the file when it is there but
  // cannot be read: what cannot be read is not known to grant nothing.
  static StoreResult<GrantStore> load();
  static StoreResult<GrantStore> load_from(const std::filesystem::path& path);

  // Replaces grants.json (or `path`) with this store; a file there that does
  // not decode is moved aside first.
  StoreResult<void> save() const;
  StoreResult<void> save_to(const std::filesystem::path& path) const;

  // Under the store's lock: reads the file again, calls `change` and saves
  // when it returned true. Returns whether it saved.
  static StoreResult<bool> update(const std::function<bool(GrantStore&)>& change);
  static StoreResult<bool> update_at(const std::filesystem::path& path,
                                     const std::function<bool(GrantStore&)>& change);

  // True when a row has exactly these values: capability, agent and node
  // equal, and both without a qualifier or both with the same one.
  bool contains(std::string_view capability, std::string_view agent, std::string_view node,
                std::optional<std::string_view> qualifier) const;
  // Appends the row unless an equal row exists; true when it was appended.
  bool grant(std::string_view capability, std::string_view agent, std::string_view node,
             std::optional<std::string_view> qualifier);
  // Removes every equal row, keeping the others' order; true when any was.
  bool revoke(std::string_view capability, std::string_view agent, std::string_view node,
              std::optional<std::string_view> qualifier);

  bool operator==(const GrantStore&) const = default;
};

inline auto json_schema(json::For<GrantStore>) {
  return json::record("GrantStore", json::def("rows", &GrantStore::rows));
}

}  // namespace kyt::store
