#pragma once
// The digest of one endpoint, computed afresh from its sources: the lines of
// its digest.log, or its adapter's extractor run over its latest sessions,
// merged with the context lines of digest.log by time and folded into turns.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-proto/digest.h"
#include "kyt-proto/transcript_record.h"

namespace kyt::daemon {

// Where the "DIGEST_SKIP:" report of unreadable record lines goes (the
// daemon's standard error in the broker).
using DigestSkipReport = std::function<void(std::string_view line)>;

// The turns of endpoint `id` in this process's data home under the request's
// overrides. Never fails: a missing or failing source contributes nothing;
// unreadable record lines are counted and reported once through `report`.
std::vector<proto::Turn> compute_digest(std::string_view id, const proto::DigestOverride& over,
                                        const DigestSkipReport& report);

// The identity of a record for de-duplication across resumed sessions: role,
// ts, text, tool name and tool argument (absent ts or tool count as empty).
std::string digest_record_key(const proto::DigestRecord& record);

}  // namespace kyt::daemon
