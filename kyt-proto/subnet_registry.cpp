/*
 * Reads and writes subnet snapshots as JSON, answers two questions about single rows, and loads a
 * folder of snapshots into a map. The folder loader sends each file's text through the same parser
 * that single texts use, and one bad file does not stop the others from loading.
 */
#include "kyt-proto/subnet_registry.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "kyt-codec/utf8.h"
#include "kyt-platform/record_file.h"

namespace kyt::proto {

std::expected<SubnetRegistry, json::Error> parse_subnet_registry(std::string_view text) {
  return json::from_str<SubnetRegistry>(text);
}

std::string subnet_registry_text(const SubnetRegistry& registry) { return json::to_string_pretty(registry); }

bool row_is_listed(const SubnetRegistry& registry, const Instance& row) {
  return row.status != InstanceStatus::Offline || registry.stopped_nodes.contains(row.node);
}

bool row_has_no_hosted_session(const Instance& row) {
  const bool up = row.status == InstanceStatus::Active || row.status == InstanceStatus::Dormant;
  // An empty optional does not equal false, so a row that never said is not counted.
  return up && row.hosted_session == false;
}

void append_subnet_registry_text(std::string& out, const SubnetRegistry& registry) {
  json::append_pretty(out, registry);
}

std::expected<LastHeard, json::Error> parse_last_heard(std::string_view text) {
  return json::from_str<LastHeard>(text);
}

namespace {

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
  auto text = platform::read_record(path, platform::RecordLinks::Follow);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

std::map<std::string, SubnetRegistry> load_subnet_registries(const std::filesystem::path& dir,
                                                             std::vector<DamagedSnapshot>* damaged) {
  std::map<std::string, SubnetRegistry> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    // "home.json" gives the key "home" and "a.b.json" gives "a.b"; a file named just ".json" has
    // no extension and is skipped.
    if (path.extension() != ".json") continue;
    // A separate error code keeps a failed type check on one entry from being taken for a failed
    // listing.
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string stem = path.stem().string();
    if (!utf8_valid(stem)) continue;
    auto text = read_whole_file(path);
    // Unreadable files are skipped without an entry in `damaged`, which lists only files whose
    // contents were read and refused.
    if (!text) continue;
    if (!utf8_valid(*text)) {
      if (damaged) damaged->push_back({path, "not valid UTF-8"});
      continue;
    }
    auto registry = parse_subnet_registry(*text);
    if (!registry) {
      if (damaged) damaged->push_back({path, registry.error().to_string()});
      continue;
    }
    out.insert_or_assign(std::move(stem), std::move(*registry));
  }
  // If the listing fails partway, the snapshots loaded so far are still returned.
  return out;
}

}  // namespace kyt::proto
