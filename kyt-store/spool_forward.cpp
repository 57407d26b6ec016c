// The operation ids under which pending rows are sent on to the machine
// where their endpoint runs now, and the nodes those rows came from.
#include "kyt-store/spool.h"

namespace kyt::store {

namespace fs = std::filesystem;

// Returns one operation id per message, in the order of ids. An id is stored when first minted and
// reused on later calls, so a row sent again keeps its id and the receiver can recognise the
// repeat. With ids 7 and 9, where only 7 has a stored id, the result is that id followed by a
// fresh one for 9.
StoreResult<std::vector<std::string>> Spool::forward_op_ids(const fs::path& folder,
                                                           const std::vector<std::int64_t>& ids,
                                                           const std::function<std::string()>& mint) {
  if (ids.empty()) return std::vector<std::string>{};
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  // Reading and minting share one immediate transaction, so two processes cannot each give the
  // same row a different id.
  return with_immediate_transaction(*db, [&]() -> StoreResult<std::vector<std::string>> {
    auto read = db->prepare("SELECT op_id FROM spool_forward_ops WHERE msg_id = ?1");
    if (!read) return std::unexpected(read.error());
    auto write = db->prepare("INSERT INTO spool_forward_ops (msg_id, op_id) VALUES (?1, ?2)");
    if (!write) return std::unexpected(write.error());
    std::vector<std::string> out;
    out.reserve(ids.size());
    for (std::int64_t id : ids) {
      read->reset();
      if (auto b = read->bind(1, id); !b) return std::unexpected(b.error());
      auto found = collect_rows(*read, BadRow::Skip, StepFailure::Fail,
                                [](const Statement& s) { return s.column_text(0); });
      if (!found) return std::unexpected(found.error());
      if (!found->empty()) {
        out.push_back(std::move(found->front()));
        continue;
      }
      // Called only for rows without an id, while the write transaction is open, so it should be
      // quick and must not write to this spool.
      std::string fresh = mint();
      write->reset();
      StoreResult<void> b = write->bind(1, id);
      if (b) b = write->bind(2, std::string_view(fresh));
      if (!b) return std::unexpected(b.error());
      if (auto r = write->run(); !r) return std::unexpected(r.error());
      out.push_back(std::move(fresh));
    }
    return out;
  });
}

// Returns the node each message came from, position by position with ids; an empty string marks a
// row with no recorded origin. It only reads, so it needs no immediate transaction.
StoreResult<std::vector<std::string>> Spool::forward_origins(const fs::path& folder,
                                                            const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::vector<std::string>{};
  auto db = open_spool(folder);
  if (!db) return std::unexpected(db.error());
  auto read = db->prepare("SELECT node FROM spool_origins WHERE msg_id = ?1");
  if (!read) return std::unexpected(read.error());
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (std::int64_t id : ids) {
    read->reset();
    if (auto b = read->bind(1, id); !b) return std::unexpected(b.error());
    // An unreadable origin fails the call; skipping it would make the row look as if it had none.
    auto found = collect_rows(*read, BadRow::Fail, StepFailure::Fail,
                              [](const Statement& s) { return s.column_text(0); });
    if (!found) return std::unexpected(found.error());
    out.push_back(found->empty() ? std::string() : std::move(found->front()));
  }
  return out;
}

}  // namespace kyt::store
