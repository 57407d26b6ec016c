#pragma once
// Branch refs of the seed repository that git cannot use: a ref file left
// empty or holding something other than an object id, and a ref (loose or
// packed) naming an object the store does not hold. git's listings and
// fetches stop at such a ref, whatever branch they are about, so a sync
// removes them first: the branch then reads as missing, and the next pull
// makes it again at a peer's tip over its left work tree (see
// sync_remade_branch.h), as for a ref deleted by hand.
#include <string>
#include <vector>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

struct DamagedRef {
  std::string ref;     // the full name, "refs/heads/a-x"
  std::string reason;  // "the ref file is empty", "it names object <id>, not held here"

  bool operator==(const DamagedRef&) const = default;
};

// The damaged refs under refs/heads/ and refs/kyt-sync/, by name.
ContextResult<std::vector<DamagedRef>> find_damaged_refs(const ContextStore& store);

// Removes every ref find_damaged_refs names and returns them.
ContextResult<std::vector<DamagedRef>> remove_damaged_refs(const ContextStore& store);

}  // namespace kyt::context
