#pragma once
// The perches of this machine with their state, as the status views list
// them.
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace kyt::cli {

struct LocalPerch {
  std::string id;                      // info.json's id, or the folder name when it does not read
  std::string state;                   // info.json's state, or "corrupt"
  std::optional<std::string> address;  // the listener address in the local registry
  bool ready = false;                  // the ready marker exists and the endpoint is alive
  bool alive = false;                  // perch_is_live
  bool unbound = false;                // status "unbound"
  // The other machines that hold the id while this perch's program runs
  // here and its row yielded to theirs (two took it while apart): the
  // perch is then not live here, and ready, alive and unbound are false.
  std::vector<std::string> yielded_to;
};

// One row per top-level perch folder of the ulkery folder (symbolic links
// and folders without info.json skipped), sorted by id in byte order. A
// folder whose info.json does not read gets state "corrupt" and every flag
// false. "cannot read <folder>: <OS error>" when the ulkery folder is there
// but cannot be read. A perch up here whose id yielded to another machine
// (yielded_in) lists as not live here, as every machine lists it.
std::expected<std::vector<LocalPerch>, std::string> list_local_perches();

}  // namespace kyt::cli
