#pragma once
// Picker rows for the picker's tests.
#include <string>
#include <utility>

#include "kyt-picker/picker_records.h"

namespace kyt::cli {

// A row of this node's endpoint `id` with the claude adapter, at `rest`.
inline PickerEntry local_entry(std::string id, EntryRest rest = EntryRest::Offline) {
  PickerEntry e;
  e.id = std::move(id);
  e.group = "local";
  e.node_display = "LOCAL";
  e.adapter = "claude";
  e.is_local = true;
  e.rest = rest;
  return e;
}

}  // namespace kyt::cli
