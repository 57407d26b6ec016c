/*
 * Turns local perches and adapter registrations into the row records of the JSON views, and prints
 * a finished document for the terminal. The row builders keep the order of their input and give
 * one row per element.
 */
#include "kyt-cli/cli_json_rows.h"

#include "kyt-cli/cli_output.h"
#include "kyt-json/json_writer.h"
#include "kyt-runtime/adapter_load.h"

namespace kyt::cli {

int write_json_output(const json::Value& doc) {
  // Escaping works on the whole serialized text, so it covers keys and values alike.
  std::string text = json::escape_terminal_controls(json::to_string_pretty(doc));
  text += '\n';
  print_data(text);
  return 0;
}

std::vector<PerchStatusRow> daemon_local_rows(const std::vector<LocalPerch>& perches) {
  std::vector<PerchStatusRow> rows;
  rows.reserve(perches.size());
  for (const LocalPerch& p : perches)
    rows.push_back(PerchStatusRow{p.id, p.state, p.address, p.ready, p.alive, p.unbound, std::nullopt});
  return rows;
}

// Any kind other than harness reads as "Shell".
std::string_view adapter_kind_text(runtime::AdapterKind kind) {
  return kind == runtime::AdapterKind::harness ? "Harness" : "Shell";
}

std::string_view adapter_mode_text(runtime::RecordMode mode) {
  return mode == runtime::RecordMode::copy ? "Copy" : "Pointer";
}

std::vector<AdapterListRow> build_adapter_list_rows(const std::vector<runtime::AdapterRecord>& registrations,
                                                    const std::filesystem::path& adapters_dir) {
  std::vector<AdapterListRow> rows;
  rows.reserve(registrations.size());
  for (const runtime::AdapterRecord& r : registrations) {
    AdapterListRow row;
    row.name = r.name;
    row.kind = adapter_kind_text(r.kind);
    row.mode = adapter_mode_text(r.mode);
    // A manifest that fails to load leaves version empty but keeps the row, so one broken adapter
    // does not hide the others.
    if (auto manifest = runtime::load_manifest(adapters_dir, r)) row.version = manifest->adapter.version;
    row.source_dir = r.source_dir;
    row.active = r.active;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace kyt::cli
