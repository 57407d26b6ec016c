#pragma once
// `kyt endpoint list` (also the bare `kyt endpoint` and `kyt whoami`): the
// caller's own endpoint, this node's perches and the endpoints that the
// subnet registry snapshots advertise for the other nodes, as aligned text
// or one JSON document.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-cli/listing_helpers.h"
#include "kyt-cli/local_perches.h"
#include "kyt-context/project_history.h"
#include "kyt-identity/visibility_store.h"
#include "kyt-proto/subnet_registry.h"
#include "kyt-store/perch_record.h"
#include "kyt/command_table.h"

namespace kyt::cli {

// One not-Offline instance of a registry snapshot.
struct RegistryEndpointRow {
  std::string id;
  std::string node;
  std::vector<std::string> recent_projects;
  std::optional<std::string> resources;
  std::optional<std::string> node_label;  // the instance's, else the snapshot's label of the node
  std::optional<std::string> controller_node;
  std::optional<std::string> endpoint_type;
  std::optional<std::string> adapter;
  std::uint64_t epoch = 0;
  bool bound = true;
  bool harness_only = false;
  bool controlled = false;
  std::optional<bool> hosted_session;  // absent when its node did not say
  proto::InstanceStatus status = proto::InstanceStatus::Active;
};

// The listing: prints the text view (or the JSON document with `json`) and
// returns 0; 2 with "NO_SUCH_SUBNET:<name>" when --subnet names no subnet.
int cmd_endpoint_list(const EndpointAction::List& options, bool json);

// One row per instance that is not Offline, of each endpoint the visibility
// store does not hide in `subnet`, in endpoint id order then stored order;
// each row carries the status its node lists it with (`listed_status`).
std::vector<RegistryEndpointRow> collect_registry_endpoints(const proto::SubnetRegistry& registry,
                                                            const store::VisibilityStore& visibility,
                                                            std::string_view subnet, bool hide_new);

// The table row of a local perch; `info` is its info.json when it reads.
ListingRow local_perch_row(const LocalPerch& perch, const std::optional<store::InfoJson>& info);

// The table row of a registry instance; its texts (from another node) lose
// their control characters.
ListingRow remote_endpoint_row(const RegistryEndpointRow& row);

// The table lines of `rows` (already filtered and sorted) under a line of
// column headings (ID, PROJECT, TYPE, STATUS, with the description
// DESCRIPTION), each ending in a line feed; `projects` holds each row's latest project, shown as its label
// (names shared within the table told apart by folder) and "/". Empty for
// no rows.
std::string render_listing_table(const std::vector<ListingRow>& rows,
                                 const std::vector<std::optional<context::ProjectHistoryEntry>>& projects, bool detail,
                                 bool color);

// "  Total: <shown>" or "  Total: <shown> (+<hidden> suspended hidden)",
// grey when `color`, with a line feed.
std::string endpoint_totals_line(std::size_t shown, std::size_t hidden, bool color);

}  // namespace kyt::cli
