// The endpoint listing: the SELF line, the local table, one table per remote
// node, or the same facts as one JSON document.
#include "kyt/endpoint/list.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "kyt-cli/caller_identity.h"
#include "kyt-cli/cli_json_rows.h"
#include "kyt-cli/cli_output.h"
#include "kyt-cli/endpoint_whereabouts.h"
#include "kyt-cli/helpfmt.h"
#include "kyt-cli/removal_notice.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-codec/utf8.h"
#include "kyt-context/project_history.h"
#include "kyt-identity/node_caption.h"
#include "kyt-store/computer_name.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-identity/registry_snapshot.h"
#include "kyt-identity/subnet_state_reads.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-platform/folder_access.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/json_value.h"
#include "kyt-proto/endpoint_entry.h"
#include "kyt-proto/node_key.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/home_door.h"
#include "kyt-store/perch_store.h"
#include "kyt-store/perch_tree.h"

namespace kyt::cli {

namespace {

// Builds the endpoint listing from three sources: the perch folders on this machine, the subnet
// registry snapshots, and the caller's own id. list_endpoints is the gate both commands pass
// through: it fails on unreadable state, settles which subnets are in scope, then hands that scope
// to text_view or json_view. Both views read the snapshots through collect_registry_endpoints and
// the perches through listed_perches, so visibility and worker filtering agree between them. The
// text view turns both kinds of row into ListingRow, so one sort and one table renderer serve
// local and remote endpoints. The checks in list_endpoints have to run first, because the views
// treat a failed perch listing as an empty one.
bool blank(std::string_view text) { return proto::trim_white_space(text).empty(); }

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. "é" is the
// two bytes C3 A9; A9 & C0 is 80, so only C3 counts and the result is 1. Counting bytes instead
// would misalign every column after a non-ASCII name.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  return n;
}

// Fills with spaces on the right up to `width` characters; text that is already as wide or wider
// comes back whole, never cut. Pad before colouring, since char_count would count escape sequences
// as visible characters.
std::string pad(std::string_view text, std::size_t width) {
  std::string out(text);
  const std::size_t n = char_count(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// With `color` off the text passes through untouched, so callers can wrap unconditionally. With it
// on, the closing reset keeps the colour from running into the text that follows.
std::string wrap(std::string_view code, std::string_view text, bool color) {
  if (!color) return std::string(text);
  return sgr(code) + std::string(text) + sgr("0");
}

std::string_view instance_status_text(proto::InstanceStatus status) {
  switch (status) {
    case proto::InstanceStatus::Active: return "Active";
    case proto::InstanceStatus::Dormant: return "Dormant";
    case proto::InstanceStatus::Suspended: return "Suspended";
    case proto::InstanceStatus::Offline: return "Offline";
  }
  return "Offline";
}

// Sort key for the table, lowest first. Corruption is tested before the status because a corrupt
// row still carries some status, which would otherwise place it among the healthy rows; 255 puts
// it after all of them.
int rank(const ListingRow& row) {
  if (row.corrupt) return 255;
  switch (row.status) {
    case EndpointStatus::Online: return 0;
    case EndpointStatus::OnlineHarnessOnly: return 1;
    case EndpointStatus::OnlineControlled: return 2;
    case EndpointStatus::Unbound: return 3;
    case EndpointStatus::Suspended: return 4;
    case EndpointStatus::Offline: return 5;
  }
  return 5;
}

// A table row with the project shown in its project column.
struct TableEntry {
  ListingRow row;
  std::optional<context::ProjectHistoryEntry> project;
};

// Hides the non-corrupt Suspended rows unless `show_all`, sorts the rest,
// and appends the table (or `empty_line` when nothing at all was there) and
// its totals line to `out`.
void append_table(std::string& out, std::vector<TableEntry> entries, bool detail, bool show_all, bool color,
                  std::optional<std::string_view> empty_line) {
  // Hidden rows are counted rather than just dropped, so the totals line can tell the reader they
  // exist. With three rows of which one is Suspended, the table shows two and the totals read
  // "Total: 2 (+1 suspended hidden)".
  std::size_t hidden = 0;
  std::vector<TableEntry> shown;
  for (TableEntry& e : entries) {
    // A corrupt row stays visible whatever its status says, so a broken perch cannot vanish behind
    // the suspended filter.
    if (!show_all && !e.row.corrupt && e.row.status == EndpointStatus::Suspended) {
      ++hidden;
      continue;
    }
    shown.push_back(std::move(e));
  }
  // Orders by rank, then by id within a rank; the stable sort keeps incoming order for rows that
  // tie on both.
  std::stable_sort(shown.begin(), shown.end(), [](const TableEntry& a, const TableEntry& b) {
    const int ra = rank(a.row), rb = rank(b.row);
    if (ra != rb) return ra < rb;
    return a.row.id < b.row.id;
  });
  // The empty line is held back when rows were merely hidden, since claiming there are none would
  // contradict the totals line. In that case the renderer returns an empty string for zero rows
  // and only the totals appear.
  if (shown.empty() && hidden == 0 && empty_line) {
    out += *empty_line;
  } else {
    // The renderer takes rows and projects as parallel vectors matched by index, so both are
    // filled in the same pass over the sorted entries.
    std::vector<ListingRow> rows;
    std::vector<std::optional<context::ProjectHistoryEntry>> projects;
    for (const TableEntry& e : shown) {
      rows.push_back(e.row);
      projects.push_back(e.project);
    }
    out += render_listing_table(rows, projects, detail, color);
  }
  out += endpoint_totals_line(shown.size(), hidden, color);
}

std::string attempts_suffix(std::uint32_t attempts) { return attempts == 1 ? "" : "s"; }

// What is known locally about the caller's own id. The two parts are found independently: the
// perch comes from the listing and the info from the id's folder, so either can be absent without
// the other.
struct SelfFacts {
  std::optional<LocalPerch> perch;
  std::optional<store::InfoJson> info;
};

// Takes the first perch with exactly this id, then reads info.json by id whether or not a perch
// matched. The checks on the id come before perch_dir because the id becomes a path component: a
// slash, "." or ".." would name some other folder, and an empty id would name none.
SelfFacts self_facts(const std::string& id, const std::vector<LocalPerch>& perches) {
  SelfFacts facts;
  for (const LocalPerch& p : perches) {
    if (p.id == id) {
      facts.perch = p;
      break;
    }
  }
  // An id that is not a plain perch name has no record to read.
  if (id.find('/') == std::string::npos && id != "." && id != ".." && !id.empty())
    facts.info = store::read_info_json(store::perch_dir(id));
  return facts;
}

// Starts from the identity and perch state, then appends only the parts that are present and not
// blank. The description and node label stay on the first line, while each recorded failure gets
// an indented line of its own, so a healthy endpoint takes exactly one line unless its description
// itself contains breaks.
std::string self_line(const std::string& id, const SelfFacts& facts, const std::string& node_label) {
  std::string summary = "(no local perch)";
  if (facts.perch) {
    summary = fmt::format("{}  ready={} alive={}", facts.perch->state, facts.perch->ready, facts.perch->alive);
    if (facts.perch->unbound) summary += "  UNBOUND";
  }
  std::string text = fmt::format("SELF: {}  {}", id, summary);
  if (facts.info && facts.info->resources && !blank(*facts.info->resources))
    text += fmt::format("  \u2014 {}", proto::trim_white_space(*facts.info->resources));
  if (!blank(node_label)) text += fmt::format("  (self @ {})", proto::trim_white_space(node_label));
  if (facts.info && facts.info->psyche_host_error) {
    const auto& e = *facts.info->psyche_host_error;
    text += fmt::format("\n  psyche-host: FAILED ({}; {} attempt{}; {})", e.reason, e.attempts,
                        attempts_suffix(e.attempts), e.ts);
  }
  if (facts.info && facts.info->translation_fault && !blank(*facts.info->translation_fault)) {
    text += fmt::format(
        "\n  input-translation: FAILED ({}) \u2014 typed input may not reach this session; restart it with "
        "`kyt endpoint run`",
        proto::trim_white_space(*facts.info->translation_fault));
  }
  return text + "\n";
}

// The subnets the listing looks at, each with its hide-new flag.
std::vector<std::pair<std::string, bool>> subnets_in_scope(const store::SubnetStore& store,
                                                           const std::optional<std::string>& only) {
  std::vector<std::pair<std::string, bool>> out;
  // A named subnet is returned even without a record, with hide-new off. list_endpoints has by
  // then refused unknown names, so the null test only guards the dereference.
  if (only) {
    const store::SubnetRecord* record = store.find(*only);
    out.emplace_back(*only, record != nullptr && record->hide_new_endpoints);
    return out;
  }
  for (const store::SubnetRecord& r : store.subnets) out.emplace_back(r.name, r.hide_new_endpoints);
  return out;
}

// visibility.json; a file that cannot be used hides nothing here.
store::VisibilityStore listing_visibility() {
  store::VisibilityStore visibility = store::VisibilityStore::load();
  if (visibility.damaged) return store::VisibilityStore{};
  return visibility;
}

// Gathers what all subnets in scope say about one remote node. Endpoints are keyed by id, so an
// endpoint advertised in several subnets ends up as one table row, while `subnets` keeps each
// subnet that contributed a row.
struct NodeGroup {
  std::vector<std::string> subnets;
  std::optional<std::string> label;
  std::map<std::string, RegistryEndpointRow> endpoints;
};

struct NodeSection {
  std::string heading;
  std::vector<std::string> subnets;
  std::vector<TableEntry> rows;
};

std::optional<std::string> first_project(const RegistryEndpointRow& row) {
  if (row.recent_projects.empty()) return std::nullopt;
  return row.recent_projects.front();
}

// A perch to list with its info.json (none when unreadable or corrupt).
using ListedPerch = std::pair<const LocalPerch*, std::optional<store::InfoJson>>;

// The perches to list, in order: workers only with `workers`, and no
// info.json read for a corrupt perch. Resolves the newest working folder of
// each into `projects`, side by side.
std::vector<ListedPerch> listed_perches(const std::vector<LocalPerch>& perches, bool workers,
                                        context::ProjectHistoryLoader& projects) {
  // Each entry points into `perches` instead of copying, so that vector must outlive the result
  // and must not be resized while the result is in use.
  std::vector<ListedPerch> listed;
  for (const LocalPerch& p : perches) {
    if (p.state == "worker" && !workers) continue;
    std::optional<store::InfoJson> info;
    // A failed read leaves `info` empty and the perch is still listed; the row builders fill in
    // from the perch alone.
    if (p.state != "corrupt") info = store::read_info_json(store::perch_dir(p.id));
    listed.emplace_back(&p, std::move(info));
  }
  // Folders are collected in a separate pass because the loader takes the whole batch at once.
  // Each pair holds the same perch folder and recorded working folder that local_project later
  // asks about, so the two must be kept in step.
  std::vector<std::pair<std::filesystem::path, std::optional<std::string>>> folders;
  for (const auto& [p, info] : listed) folders.emplace_back(store::perch_dir(p->id), info ? info->cwd : std::nullopt);
  projects.prefetch_latest(folders);
  return listed;
}

// The latest project of a local perch.
std::optional<context::ProjectHistoryEntry> local_project(const LocalPerch& p, const std::optional<store::InfoJson>& info,
                                                          context::ProjectHistoryLoader& projects) {
  return projects.latest(p.id, store::perch_dir(p.id), info ? info->cwd : std::nullopt);
}

int text_view(const EndpointAction::List& options, const std::vector<std::pair<std::string, bool>>& scope) {
  // The key's hex form is compared with the node field of registry rows below to recognise this
  // machine. Without a key `node_id` stays empty and the caption is made from the computer name
  // alone.
  const auto key = store::load_node_key();
  const std::string node_id = key ? proto::key_to_hex(key->verifying_key().bytes()) : std::string();
  const std::string node_label =
      store::node_caption(store::computer_name(), key ? std::optional<std::string>(node_id) : std::nullopt);

  // The listing looked at the perch tree first: a folder that cannot be
  // read has already failed it.
  const std::vector<LocalPerch> perches = list_local_perches().value_or(std::vector<LocalPerch>{});
  // Printed at once, ahead of the tables that are gathered in `out` and printed at the end.
  // Without a self id the line is simply left out.
  if (const auto self = resolve_self_id()) print_out(self_line(*self, self_facts(*self, perches), node_label));

  const auto snapshots = member_snapshots();
  const store::VisibilityStore visibility = listing_visibility();

  context::ProjectHistoryLoader projects;
  const std::vector<ListedPerch> listed = listed_perches(perches, options.workers, projects);
  std::vector<TableEntry> local;
  for (const auto& [p, info] : listed)
    local.push_back(TableEntry{local_perch_row(*p, info), local_project(*p, info, projects)});

  // Merges the per-subnet snapshots into one group per node. The map is keyed by node, so later
  // steps see nodes in a fixed order regardless of which subnet named them first.
  std::map<std::string, NodeGroup> groups;
  for (const auto& [subnet, hide_new] : scope) {
    const auto snapshot = snapshots.find(subnet);
    // A subnet without a snapshot adds no rows here, though its name still appears in this node's
    // list of shared subnets.
    if (snapshot == snapshots.end()) continue;
    for (RegistryEndpointRow& row : collect_registry_endpoints(snapshot->second, visibility, subnet, hide_new)) {
      if (row.endpoint_type && *row.endpoint_type == "worker" && !options.workers) continue;
      // This node's own endpoints come from its perch folders, which are current, so their
      // advertised copies are skipped to avoid listing them twice.
      if (row.node == node_id) continue;
      // The group is created only after the filters above, so a node whose rows were all filtered
      // out gets no heading.
      NodeGroup& group = groups[row.node];
      // The first non-blank label wins; later subnets cannot change the heading once it is set.
      if (!group.label && row.node_label && !blank(*row.node_label)) group.label = row.node_label;
      if (std::find(group.subnets.begin(), group.subnets.end(), subnet) == group.subnets.end())
        group.subnets.push_back(subnet);
      // Across subnets the row with the higher epoch is kept. If one subnet gave epoch 4 and the
      // next gives 7, the later row replaces the stored one; on equal epochs the first stays.
      auto stored = group.endpoints.find(row.id);
      if (stored == group.endpoints.end()) {
        // The id is copied out before the call because the row it belongs to is moved into the map
        // by that same call.
        std::string id = row.id;
        group.endpoints.emplace(std::move(id), std::move(row));
      } else if (stored->second.epoch < row.epoch) {
        stored->second = std::move(row);
      }
    }
  }

  std::vector<NodeSection> sections;
  for (const auto& [node, group] : groups) {
    if (group.endpoints.empty()) continue;
    NodeSection section;
    section.heading = store::display_node(node, group.label);
    section.subnets = group.subnets;
    // Subnets were added in scope order; sorting them makes the printed line independent of that
    // order.
    std::sort(section.subnets.begin(), section.subnets.end());
    for (const auto& [id, row] : group.endpoints) {
      // Texts of other nodes reach the terminal without their control characters.
      std::optional<context::ProjectHistoryEntry> project;
      if (auto first = first_project(row)) {
        const std::string name = proto::terminal_safe_line(*first);
        // Only a name is known for a project on another node, so the entry's middle field is left
        // empty and the name fills the other two.
        project = context::ProjectHistoryEntry{name, "", name};
      }
      section.rows.push_back(TableEntry{remote_endpoint_row(row), std::move(project)});
    }
    sections.push_back(std::move(section));
  }
  // Sections are ordered by the text the reader sees, not by node id. Nodes with equal headings
  // keep the order of the map, so the output stays repeatable.
  std::stable_sort(sections.begin(), sections.end(),
                   [](const NodeSection& a, const NodeSection& b) { return a.heading < b.heading; });

  const bool color = stdout_color_enabled();
  std::string out = wrap("36", fmt::format("This node: {}", node_label), color) + "\n";
  if (!scope.empty()) {
    std::vector<std::string> names;
    for (const auto& s : scope) names.push_back(s.first);
    out += wrap("90", fmt::format("  Shared subnets: {}", fmt::join(names, ", ")), color) + "\n";
  }
  // The local table is printed even when it has no rows, hence the empty line. Remote sections
  // pass none, since a section exists only for a node with at least one endpoint.
  append_table(out, std::move(local), options.detail, options.show_all, color, "  (no local perches)\n");
  for (NodeSection& section : sections) {
    out += wrap("38;5;208", section.heading, color) + "\n";
    if (!section.subnets.empty())
      out += wrap("90", fmt::format("  Shared subnets: {}", fmt::join(section.subnets, ", ")), color) + "\n";
    append_table(out, std::move(section.rows), options.detail, options.show_all, color, std::nullopt);
  }
  print_out(out);
  return 0;
}

// Unlike the text view, this keeps one list per subnet without merging, so an endpoint shared in
// two subnets appears in both. This node's own rows are kept as well, and suspended rows are never
// hidden: of the options only `workers` matters here.
int json_view(const EndpointAction::List& options, const std::vector<std::pair<std::string, bool>>& scope) {
  const auto snapshots = member_snapshots();
  const store::VisibilityStore visibility = listing_visibility();
  // The listing looked at the perch tree first: a folder that cannot be
  // read has already failed it.
  const std::vector<LocalPerch> perches = list_local_perches().value_or(std::vector<LocalPerch>{});

  json::Value self;  // null without a self id
  if (const auto id = resolve_self_id()) {
    const SelfFacts facts = self_facts(*id, perches);
    EndpointListRow row;
    row.id = *id;
    // Without a local perch the row keeps its default state fields, so a consumer still gets the
    // id and whatever info.json supplied.
    if (facts.perch) {
      row.status = facts.perch->state;
      row.ready = facts.perch->ready;
      row.alive = facts.perch->alive;
      row.unbound = facts.perch->unbound;
    }
    if (facts.info) {
      row.description = facts.info->resources;
      if (const auto& e = facts.info->psyche_host_error)
        row.psyche_host_error =
            fmt::format("{} ({} attempt{}; {})", e->reason, e->attempts, attempts_suffix(e->attempts), e->ts);
      row.translation_fault = facts.info->translation_fault;
    }
    self = json::to_value(row);
  }

  // This node's rows read as its perches are now; another node's row of the
  // same id is that node's.
  const auto key = store::load_node_key();
  const std::string node_id = key ? proto::key_to_hex(key->verifying_key().bytes()) : std::string();
  // Maps each local perch id to its status as of now, because a snapshot may still carry an older
  // one. An unbound perch counts as Active even when it is not alive.
  std::map<std::string, proto::InstanceStatus> overrides;
  for (const LocalPerch& p : perches)
    overrides[p.id] = (p.alive || p.unbound) ? proto::InstanceStatus::Active : proto::InstanceStatus::Offline;

  std::vector<SubnetEndpointsRow> subnets;
  for (const auto& [subnet, hide_new] : scope) {
    // The entry is made before the snapshot is looked up, so a subnet without one still appears,
    // with an empty endpoint list.
    SubnetEndpointsRow entry{subnet, {}};
    if (const auto snapshot = snapshots.find(subnet); snapshot != snapshots.end()) {
      for (const RegistryEndpointRow& row :
           collect_registry_endpoints(snapshot->second, visibility, subnet, hide_new)) {
        if (row.endpoint_type && *row.endpoint_type == "worker" && !options.workers) continue;
        // The override applies only when the row belongs to this node. If the snapshot says Active
        // for a local perch that is neither alive nor unbound, the document says "Offline"; an own
        // row with no matching perch keeps its advertised status.
        const auto local = row.node == node_id ? overrides.find(row.id) : overrides.end();
        entry.endpoints.push_back(RemoteEndpointRow{
            row.id, row.node, row.node_label,
            std::string(instance_status_text(local != overrides.end() ? local->second : row.status)),
            row.resources, row.endpoint_type, first_project(row)});
      }
    }
    subnets.push_back(std::move(entry));
  }

  context::ProjectHistoryLoader projects;
  const std::vector<ListedPerch> listed = listed_perches(perches, options.workers, projects);
  std::vector<PerchStatusRow> local;
  for (const auto& [p, info] : listed) {
    std::optional<std::string> project;
    // The document carries the project's key rather than the shortened label of the text table,
    // which depends on the other rows shown beside it.
    if (auto latest = local_project(*p, info, projects)) project = latest->key;
    local.push_back(PerchStatusRow{p->id, p->state, p->address, p->ready, p->alive, p->unbound, std::move(project)});
  }

  json::Value doc = json::Value::object();
  doc.set("self", std::move(self));
  doc.set("subnets", json::to_value(subnets));
  doc.set("local", json::to_value(local));
  return write_json_output(doc);
}

}  // namespace

std::vector<RegistryEndpointRow> collect_registry_endpoints(const proto::SubnetRegistry& registry,
                                                            const store::VisibilityStore& visibility,
                                                            std::string_view subnet, bool hide_new) {
  std::vector<RegistryEndpointRow> rows;
  // The instances are counted first so the vector is allocated once. The count includes hidden and
  // unlisted rows, so it is an upper bound on the result.
  std::size_t total = 0;
  for (const auto& [id, instances] : registry.by_id) total += instances.size();
  rows.reserve(total);
  for (const auto& [id, instances] : registry.by_id) {
    // Visibility is decided per endpoint id, so hiding an id drops its instances on every node at
    // once.
    if (visibility.is_hidden(id, subnet, hide_new)) continue;
    for (const proto::Instance& i : instances) {
      // A stopped node's endpoints stay listed (OFFLINE) under it.
      if (!proto::row_is_listed(registry, i)) continue;
      RegistryEndpointRow row;
      row.id = id;
      row.node = i.node;
      row.recent_projects = i.recent_projects;
      row.resources = i.resources;
      row.node_label = i.node_label;
      // The instance's own label takes precedence; the registry's label for the node is only a
      // fallback, and with neither the field stays empty.
      if (!row.node_label) {
        if (const auto label = registry.node_labels.find(i.node); label != registry.node_labels.end())
          row.node_label = label->second.label;
      }
      row.controller_node = i.controller_node;
      row.endpoint_type = i.endpoint_type;
      row.adapter = i.adapter;
      row.epoch = i.epoch;
      row.bound = i.bound;
      row.harness_only = i.harness_only;
      row.controlled = i.controlled;
      row.hosted_session = i.hosted_session;
      // The status is computed by listed_status from the instance, so readers of the row should
      // use this field and not work it out again from the flags copied above.
      row.status = proto::listed_status(i);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// The status tests form a priority chain, so their order matters. Unbound comes before the alive
// test, so an unbound perch without a live listener reads Unbound, not Offline; Suspended comes
// before the controlled test, so a suspended perch that is also driven reads Suspended. A missing
// `info` skips the tests that need it.
ListingRow local_perch_row(const LocalPerch& perch, const std::optional<store::InfoJson>& info) {
  ListingRow row;
  row.id = perch.id;
  row.endpoint_type = perch.state.empty() ? "-" : perch.state;
  row.resources = info && info->resources ? *info->resources : "-";
  row.corrupt = perch.state == "corrupt";
  if (perch.unbound) {
    row.status = EndpointStatus::Unbound;
  } else if (!perch.alive) {
    row.status = EndpointStatus::Offline;
  } else if (info && info->rest_state &&
             store::parse_rest_state(*info->rest_state) == store::RestState::Suspended) {
    // Suspended with its listener up, as the other machines list it.
    row.status = EndpointStatus::Suspended;
  } else if (info && (info->driven_by || info->controlled)) {
    row.status = EndpointStatus::OnlineControlled;
  } else if (perch.state == "live_agent") {
    // Full Online needs info.json to say the agent is controllable. A live agent whose info.json
    // could not be read therefore shows as harness-only, the more cautious of the two.
    row.status = info && info->controllable == true ? EndpointStatus::Online : EndpointStatus::OnlineHarnessOnly;
  } else {
    row.status = EndpointStatus::Online;
  }
  return row;
}

// Cleans the texts only in the returned row; `r` keeps its raw values for matching and grouping.
// Suspended and Offline are settled before `bound` is looked at, so a suspended row that is not
// bound shows as Suspended, and the remaining tests apply to running instances only.
ListingRow remote_endpoint_row(const RegistryEndpointRow& r) {
  ListingRow row;
  row.id = proto::terminal_safe_line(r.id);
  row.endpoint_type = proto::terminal_safe_line(r.endpoint_type.value_or("-"));
  row.resources = proto::terminal_safe_line(r.resources.value_or("-"));
  if (r.status == proto::InstanceStatus::Suspended) {
    row.status = EndpointStatus::Suspended;
  } else if (r.status == proto::InstanceStatus::Offline) {
    row.status = EndpointStatus::Offline;
  } else if (!r.bound) {
    row.status = EndpointStatus::Unbound;
  } else if (r.controller_node || r.controlled) {
    row.status = EndpointStatus::OnlineControlled;
  } else if (r.harness_only) {
    row.status = EndpointStatus::OnlineHarnessOnly;
  } else {
    row.status = EndpointStatus::Online;
  }
  return row;
}

// The headings of the table's columns after the status glyph.
constexpr std::string_view kIdHeading = "ID";
constexpr std::string_view kProjectHeading = "PROJECT";
constexpr std::string_view kTypeHeading = "TYPE";
constexpr std::string_view kStatusHeading = "STATUS";
constexpr std::string_view kDescriptionHeading = "DESCRIPTION";

// `rows` and `projects` must have the same length and order, since they are joined by index.
// Widths are measured over all rows before any line is written, so every line shares the same
// column positions.
std::string render_listing_table(const std::vector<ListingRow>& rows,
                                 const std::vector<std::optional<context::ProjectHistoryEntry>>& projects, bool detail,
                                 bool color) {
  // Projects that share a name within this table are told apart by folder.
  std::vector<context::ProjectHistoryEntry> present;
  for (const auto& p : projects)
    if (p) present.push_back(*p);
  const std::vector<std::string> labels = context::disambiguate_project_labels(present);
  std::vector<std::optional<std::string>> shown_projects;
  // The labels exist only for rows that have a project, so `next` advances only on those. For
  // projects {A, none, B} there are two labels, and the shown list becomes {label 0, none, label
  // 1}.
  std::size_t next = 0;
  for (const auto& p : projects)
    shown_projects.push_back(p ? std::optional<std::string>(labels[next++]) : std::nullopt);
  const std::vector<EndpointTableRow> table = endpoint_table_rows(rows, shown_projects, color);
  std::vector<std::string> cells;
  if (table.empty()) return "";
  // Each column is at least as wide as its heading.
  std::size_t id_w = char_count(kIdHeading), project_w = char_count(kProjectHeading),
              type_w = char_count(kTypeHeading), status_w = char_count(kStatusHeading);
  for (const EndpointTableRow& t : table) {
    // The cell text is stored with its trailing slash so that the width measured here and the text
    // printed later are the same.
    cells.push_back(t.project ? fmt::format("{}/", *t.project) : std::string("-"));
    id_w = std::max(id_w, char_count(t.id));
    project_w = std::max(project_w, char_count(cells.back()));
    type_w = std::max(type_w, char_count(t.endpoint_type));
    // Uses the supplied width instead of counting `t.status`, whose text would measure too wide if
    // it held colour sequences.
    status_w = std::max(status_w, t.status_width);
  }
  // The four leading spaces stand over the indent, the glyph and the space after it in each row.
  // STATUS is padded only when a description column follows; as the last column it needs no
  // trailing spaces.
  std::string heading = fmt::format("    {}  {}  {}  {}", pad(kIdHeading, id_w), pad(kProjectHeading, project_w),
                                    pad(kTypeHeading, type_w), detail ? pad(kStatusHeading, status_w) : std::string(kStatusHeading));
  if (detail) heading += fmt::format("  {}", kDescriptionHeading);
  std::string out = wrap("90", heading, color) + "\n";
  for (std::size_t i = 0; i < table.size(); ++i) {
    const EndpointTableRow& t = table[i];
    out += fmt::format("  {} {}  {}  {}  {}", t.glyph, pad(t.id, id_w), pad(cells[i], project_w),
                       pad(t.endpoint_type, type_w), t.status);
    // The padding is added outside the status text, from its visible width. The subtraction cannot
    // wrap below zero, because `status_w` is the maximum over these same rows.
    if (detail) out += fmt::format("{}  {}", std::string(status_w - t.status_width, ' '), t.resources);
    out += '\n';
  }
  return out;
}

std::string endpoint_totals_line(std::size_t shown, std::size_t hidden, bool color) {
  const std::string text = hidden == 0 ? fmt::format("  Total: {}", shown)
                                       : fmt::format("  Total: {} (+{} suspended hidden)", shown, hidden);
  return wrap("90", text, color) + "\n";
}

namespace {

// The listing; with `tell_removed`, a line for each subnet in scope whose
// members removed this node, and exit 1 then.
int list_endpoints(const EndpointAction::List& options, bool json, bool tell_removed) {
  // A folder of the perch tree that cannot be read would list as fewer
  // perches, or none.
  // A link in a perch's place is no perch: it is passed over and said.
  std::vector<std::filesystem::path> links;
  // Runs before anything is printed to standard output, so a failure leaves no partial listing
  // there. Links are reported only once the tree itself has been read.
  if (auto tree = store::list_perch_tree(store::ulkery_dir(), &links); !tree) {
    print_err(fmt::format("ENDPOINT_LIST_FAIL: {}\n", proto::terminal_safe_line(tree.error())));
    return 1;
  }
  for (const std::filesystem::path& link : links) store::say_link_skipped(link);
  // Nor may the snapshots of the other machines' endpoints be taken for none.
  if (auto why = store::unreadable_subnet_state()) {
    print_err(fmt::format("ENDPOINT_LIST_FAIL: {}\n", proto::terminal_safe_line(*why)));
    return 1;
  }
  const store::SubnetStore subnets = store::SubnetStore::load();
  // An unknown name is refused with its own exit code, 2, to set it apart from the read failures
  // that return 1.
  if (options.subnet && subnets.find(*options.subnet) == nullptr) {
    print_err(fmt::format("NO_SUCH_SUBNET:{}\n", *options.subnet));
    return 2;
  }
  auto scope = subnets_in_scope(subnets, options.subnet);
  // A subnet whose members removed this node lists none of their
  // endpoints (they answer it no more): it is said instead, with what to do.
  const std::vector<std::string> removed = removed_subnets_in(subnets, store::RosterStore::load(),
                                                              store::local_node_id_hex());
  // Removed subnets leave the scope before either view runs, so they appear neither in the tables
  // nor in the list of shared subnets, nor in the JSON document.
  std::erase_if(scope, [&](const auto& s) { return std::ranges::find(removed, s.first) != removed.end(); });
  const int listed = json ? json_view(options, scope) : text_view(options, scope);
  // For whoami the removed subnets have still been taken out of the scope; only the notice and its
  // effect on the exit code are left out.
  if (!tell_removed) return listed;
  std::vector<std::string> told = removed;
  // With a single subnet asked for, removals from other subnets are not mentioned and do not
  // affect the exit code.
  if (options.subnet) std::erase_if(told, [&](const std::string& r) { return r != *options.subnet; });
  print_removed(told);
  // A failure of the view keeps its own code. A view that returned 0 becomes 1 when at least one
  // removal was reported, so a script can notice that the listing was cut short.
  return listed != 0 || told.empty() ? listed : 1;
}

// `kyt whoami` asks a local question: its answer needs no word from the
// subnets' members, so a removal is not reported there.
int cmd_whoami(const EndpointAction::List& options, bool json) { return list_endpoints(options, json, false); }

}  // namespace

int cmd_endpoint_list(const EndpointAction::List& options, bool json) { return list_endpoints(options, json, true); }

std::expected<EndpointAction::List, CliError> EndpointAction::List::from_arg_matches(ArgMatches& m) {
  FieldReader r(m);
  // The values fill List by position, so the reads must stay in the order of its fields: subnet,
  // detail, show_all, workers. Swapping two of the flags would still compile.
  return r.done(List{r.opt_text("subnet"), r.flag("detail"), r.flag("show_all"), r.flag("workers")});
}

int run_endpoint_listing(const Invocation& in) {
  return in.call<EndpointAction::List>(&cmd_endpoint_list, EndpointAction::List{}, in.json());
}

// Takes the same options type as the listing but goes through cmd_whoami, so being removed from a
// subnet cannot turn its exit code into 1.
int run_whoami(const Invocation& in) {
  return in.call<EndpointAction::List>(&cmd_whoami, EndpointAction::List{}, in.json());
}

}  // namespace kyt::cli
