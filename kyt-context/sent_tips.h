#pragma once
// What this machine already sent of each context branch, or took in from
// a peer, or committed (each soon held by the peers), kept so that a
// restore of the store itself (its refs put back from a backup, the
// objects made since still there, as a tar or cp -a of the whole data
// home laid over it leaves them) is told by the refs: a local branch ref
// older than a tip already sent is brought forward to it before anything
// is committed on it, so the next commit goes on top of what the peers
// hold, never beside it on the old tip. Each tip sent is an empty file
// <seed>/kyt-sent/<branch>/<commit id>, made anew for every tip (a restore
// that copies files over the store leaves the newer names in place).
#include <optional>
#include <string>
#include <string_view>

#include "kyt-context/context_error.h"
#include "kyt-context/context_store.h"

namespace kyt::context {

// Records that `tip` of context branch `branch` went to a peer (or came
// from one, or was committed here for them to take), dropping
// the branch's earlier records. An error when the record cannot be made;
// a branch that is no context branch, or a tip that is no object id, is
// refused.
ContextResult<void> record_sent_tip(const ContextStore& store, std::string_view branch, std::string_view tip);

// record_sent_tip of the branch's present tip, unless it is the one
// recorded (then with no git run); nothing for a branch missing here.
ContextResult<void> record_branch_tip(const ContextStore& store, std::string_view branch);

// Drops every tip recorded for `branch`: a branch purged or renamed away
// leaves no record, so one made again under its name later starts anew
// rather than being brought forward to the old one's history.
void forget_sent_tips(const ContextStore& store, std::string_view branch);

// Brings the local ref of `branch` forward to a tip recorded as sent that
// it is an ancestor of (and that the store still holds), and its work tree
// with it, as a folder restored from a backup is brought to the tip
// (worktree_put_back.h); the tip it moved to, or none when the ref was not
// behind one. Under the work tree's lock.
ContextResult<std::optional<std::string>> bring_ref_to_sent_tip(const ContextStore& store, std::string_view branch);

}  // namespace kyt::context
