#include "kyt-brain/context_sync.h"

#include <fmt/format.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <system_error>

#include "kyt-brain/scratch_file.h"
#include "kyt-brain/sync_serve_failures.h"
#include "kyt-codec/base64.h"
#include "kyt-codec/debug_escape.h"
#include "kyt-codec/terminal_text.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sent_tips.h"
#include "kyt-context/git_plumbing.h"
#include "kyt-context/sync_bundle.h"
#include "kyt-context/sync_haves.h"
#include "kyt-context/worktree_put_back.h"
#include "kyt-json/ndjson.h"
#include "kyt-nethost/bundle_name.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/unique_fd.h"
#include "kyt-remote/stream_read.h"
#include "kyt-wire/bulk_records.h"

namespace kyt::brain {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kChunkBytes = 65'536;
constexpr std::string_view kDenyMessage = "refused: not synced/visible to this origin";
// The most of a server's refusal text a puller repeats.
constexpr std::size_t kPeerTextBytes = 400;

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += ", ";
    out += proto::debug_str(items[i]);
  }
  return out + "]";
}

daemon::BrokerResult<void> send_record(daemon::BrokerClient& client, std::uint64_t stream_id,
                                       const wire::SyncRecord& record, bool finish) {
  return remote::send_on_stream(client, stream_id, json::ndjson_encode(record), finish);
}

std::string chunk_text(std::string_view bytes) {
  return proto::base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The serve's bundle file, and the lock file git writes beside it while it
// builds (left behind when git is killed at its time limit).
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(fs::path(path).concat(".lock"), ec);
  }
};

// Builds the bundle on a thread of its own while this one writes an empty
// line on the stream every `keepalive`: packing a large context can take
// longer than a puller waits for a byte, and every line reader skips empty
// lines. The first failed write is kept and answered once the build is over.
context::ContextResult<std::vector<std::string>> build_with_keepalive(
    daemon::BrokerClient& client, std::uint64_t stream_id, const context::ContextStore& store,
    const fs::path& bundle, const std::vector<context::SyncWant>& wants, const std::vector<std::string>& have_commits,
    std::chrono::milliseconds keepalive, std::optional<std::string>& send_failure,
    std::vector<context::UnpackedBranch>& unpacked) {
  auto building = std::async(std::launch::async, [&] {
    return context::create_sync_bundle(store, bundle, wants, have_commits, &unpacked);
  });
  while (building.wait_for(keepalive) != std::future_status::ready) {
    if (send_failure) continue;
    if (auto sent = remote::send_on_stream(client, stream_id, "\n", false); !sent)
      send_failure = std::move(sent.error().message);
  }
  return building.get();
}

// A path as one log line shows it: a backslash, line feed, carriage
// return and tab written as \\, \n, \r and \t, other controls removed.
std::string logged_path(std::string_view path) {
  std::string out;
  for (char c : path) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return proto::terminal_safe_line(out);
}

// Merges the tips fetched by an earlier pull that their branches still do
// not hold (a merge that failed, the work tree unreadable then): offered as
// haves, the peer sends nothing for them until it moves on. Branches this
// pull already merged or failed are left as they are; one whose held tip
// fails again goes to `failed`, so it is said each pull it stays unmerged.
void merge_held_tips(const context::ContextStore& store, const std::vector<std::string>& refs,
                     SyncPullResult& result) {
  const auto attempted = [&](const std::string& ref) {
    return std::ranges::any_of(result.outcomes, [&](const auto& o) { return o.branch == ref; }) ||
           std::ranges::any_of(result.failed, [&](const auto& f) { return f.branch == ref; });
  };
  std::vector<std::string> rest;
  for (const std::string& ref : refs)
    if (!attempted(ref)) rest.push_back(ref);
  if (rest.empty()) return;
  auto held = context::unmerged_fetched_tips(store, rest);
  if (!held) {
    for (const std::string& ref : rest) result.failed.push_back({ref, held.error().message()});
    return;
  }
  for (const auto& [ref, tip] : *held) {
    auto merged = context::sync_merge(store, ref, tip);
    if (!merged) {
      result.failed.push_back({ref, merged.error().message(), merged.error().code == context::ContextErrc::TimedOut});
      continue;
    }
    result.outcomes.push_back(std::move(*merged));
  }
}

// Settles the trees of the branches this pull did not merge whose folder
// the file system shows changed in a way a merge would settle (gone,
// without ".git", put back, or changed since last looked at): merged with
// their own tip, so a tree restored from a backup is brought back on this
// pull, not on the peer's next commit.
void settle_idle_trees(const context::ContextStore& store, const std::vector<std::string>& refs,
                       SyncPullResult& result) {
  for (const std::string& ref : refs) {
    if (std::ranges::any_of(result.outcomes, [&](const auto& o) { return o.branch == ref; }) ||
        std::ranges::any_of(result.failed, [&](const auto& f) { return f.branch == ref; }) ||
        !context::tree_wants_settling(store, ref))
      continue;
    auto tip = context::git_branch_tip(store, ref);
    if (!tip || !*tip) continue;
    auto merged = context::sync_merge(store, ref, **tip);
    if (!merged) {
      result.failed.push_back({ref, merged.error().message(), merged.error().code == context::ContextErrc::TimedOut});
      continue;
    }
    if (merged->put_back || merged->folder_remade) result.outcomes.push_back(std::move(*merged));
  }
}

}  // namespace

std::string sync_outcome_debug(const SyncServeOutcome& outcome) {
  if (const auto* sent = std::get_if<SyncSent>(&outcome))
    return fmt::format("Sent {{ bytes: {}, refs: {}, denied: {} }}", sent->bytes, debug_list(sent->refs),
                       debug_list(sent->denied));
  if (const auto* up = std::get_if<SyncUpToDate>(&outcome))
    return fmt::format("UpToDate {{ denied: {} }}", debug_list(up->denied));
  if (const auto* failed = std::get_if<SyncFailed>(&outcome)) return "Failed(" + proto::debug_str(failed->text) + ")";
  return "Detached";
}

std::string sync_id_of(std::uint64_t op_id) { return fmt::format("pull-{}", op_id); }

std::expected<fs::path, std::string> claim_serve_bundle(const fs::path& scratch, std::string_view sync_id,
                                                        std::uint64_t stream_id) {
  const std::string stem = daemon::bundle_name_form(sync_id);
  const fs::path names[] = {scratch / fmt::format("serve-{}.bundle", stem),
                            scratch / fmt::format("serve-{}-{}.bundle", stem, stream_id)};
  for (const fs::path& name : names) {
    platform::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd) return name;
    if (errno != EEXIST) return std::unexpected(fmt::format("create {}: {}", name.string(), std::strerror(errno)));
  }
  // A stream id is used once: a file of that name was left by a crash.
  std::error_code ec;
  fs::remove(names[1], ec);
  platform::UniqueFd fd(::open(names[1].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(fmt::format("create {}: {}", names[1].string(), std::strerror(errno)));
  return names[1];
}

fs::path recv_bundle_path(const fs::path& scratch, std::string_view sync_id) {
  return scratch / fmt::format("recv-{}.bundle", daemon::bundle_name_form(sync_id));
}

void sweep_sync_leftovers(const fs::path& serve_scratch, const fs::path& pull_scratch,
                          const context::ContextStore& store) {
  const auto sweep = [](const fs::path& dir, std::string_view prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (!name.starts_with(prefix)) continue;
      std::error_code rm;
      // The repository a bundle is made in (see create_sync_bundle).
      if (name.ends_with(".repo") && name.find(".bundle") != std::string::npos) {
        fs::remove_all(it->path(), rm);
        continue;
      }
      if (!(name.ends_with(".bundle") || name.ends_with(".bundle.lock"))) continue;
      fs::remove(it->path(), rm);
    }
  };
  sweep(serve_scratch, "serve-");
  sweep(pull_scratch, "recv-");
  context::sweep_fetch_leftovers(store);
}

std::expected<SyncServeOutcome, std::string> serve_sync_request(remote::HandedStream& stream, std::string_view origin,
                                                                const context::ContextStore& store,
                                                                const SyncVisibility& visibility,
                                                                const fs::path& scratch,
                                                                std::chrono::milliseconds keepalive,
                                                                UnpackedBranchLog* unpacked_log) {
  daemon::BrokerClient& client = stream.client;
  const std::uint64_t stream_id = stream.stream_id;
  json::NdjsonReader<wire::SyncRecord> reader;
  std::optional<wire::SyncRequest> request;
  auto end = read_handed_stream(stream, std::nullopt, [&](std::string_view chunk) {
    // Only the first record a data event completes counts.
    std::vector<wire::SyncRecord> records = reader.feed(chunk);
    if (records.empty()) return false;
    if (auto* req = std::get_if<wire::SyncRequest>(&records.front())) request = std::move(*req);
    return request.has_value();
  });
  if (!end) return std::unexpected(end.error().message);
  if (!request) {
    (void)remote::send_on_stream(client, stream_id, "", true);
    return SyncDetached{};
  }
  const std::string& sync_id = request->sync_id;

  // A ref must be a context branch name and visible to the origin.
  std::vector<context::SyncWant> wants;
  std::vector<std::string> denied;
  for (const std::string& ref : request->refs) {
    if (context::is_context_branch(ref) && visibility.allows(ref, origin)) {
      auto have = request->have_tips.find(ref);
      wants.push_back({ref, have == request->have_tips.end() ? std::nullopt : std::optional(have->second)});
    } else {
      denied.push_back(ref);
    }
  }
  if (!denied.empty()) {
    if (auto sent = send_record(client, stream_id, wire::SyncDeny{sync_id, denied, std::string(kDenyMessage)}, false);
        !sent)
      return std::unexpected(sent.error().message);
  }

  if (auto made = platform::create_private_dir_all(scratch); !made)
    return std::unexpected(fmt::format("create {}: {}", scratch.string(), made.error().message()));
  // Two serves may share a sync id (each puller counts its own): the
  // second one's file name carries its stream id.
  auto claimed = claim_serve_bundle(scratch, sync_id, stream_id);
  if (!claimed) return std::unexpected(claimed.error());
  const RemoveOnExit bundle{*claimed};
  std::optional<std::string> send_failure;
  std::vector<context::UnpackedBranch> unpacked;
  auto made = build_with_keepalive(client, stream_id, store, bundle.path, wants, request->have_commits, keepalive,
                                   send_failure, unpacked);
  // Said here, where the store can be repaired, whatever the stream does.
  if (unpacked_log) unpacked_log->report(store, unpacked);
  if (send_failure) return std::unexpected(*send_failure);
  if (!made) {
    // git's whole text (its arguments, every line it wrote) is this
    // machine's: the puller gets one short line.
    const std::string refusal = unpacked.empty() ? "bundle failed: " + git_failure_reason(made.error().message())
                                                 : unpacked_refusal(unpacked);
    if (auto sent = send_record(client, stream_id, wire::SyncErr{sync_id, refusal}, true); !sent)
      return std::unexpected(sent.error().message);
    return SyncFailed{made.error().message()};
  }
  if (made->empty()) {
    if (auto sent = send_record(client, stream_id, wire::SyncDone{sync_id, 0, {}}, true); !sent)
      return std::unexpected(sent.error().message);
    return SyncUpToDate{std::move(denied)};
  }

  std::ifstream in(bundle.path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("open {}: cannot read the bundle", bundle.path.string()));
  std::uint64_t offset = 0;
  std::string buffer(kChunkBytes, '\0');
  for (;;) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    const std::string_view piece(buffer.data(), n);
    if (auto sent = send_record(client, stream_id, wire::SyncChunk{sync_id, offset, chunk_text(piece)}, false); !sent)
      return std::unexpected(sent.error().message);
    offset += n;
    if (!in) break;
  }
  if (in.bad()) return std::unexpected(fmt::format("read {}: failed", bundle.path.string()));
  in.close();
  if (auto sent = send_record(client, stream_id, wire::SyncDone{sync_id, offset, *made}, true); !sent)
    return std::unexpected(sent.error().message);
  // Kept so that this store's refs put back from a backup are brought
  // forward to what the peers already hold (sent_tips.h).
  for (const std::string& name : *made)
    if (auto tip = context::git_branch_tip(store, name); tip && *tip) (void)context::record_sent_tip(store, name, **tip);
  return SyncSent{offset, std::move(*made), std::move(denied)};
}

std::expected<SyncPullResult, std::string> pull_sync(daemon::BrokerClient& client, std::uint64_t conn_id,
                                                     const std::vector<std::string>& refs, std::uint64_t op_id,
                                                     proto::Minter minter, const context::ContextStore& store,
                                                     const fs::path& scratch) {
  auto opened = daemon::open_subscribed_stream(client, conn_id, daemon::OpTag{op_id, minter});
  if (!opened) return std::unexpected(opened.error().message);
  const std::uint64_t stream_id = *opened;
  const std::string sync_id = sync_id_of(op_id);

  SyncPullResult result;
  wire::SyncRequest request{sync_id, {}, {}, {}};
  for (const std::string& ref : refs) {
    auto tip = context::git_branch_tip(store, ref);
    if (!tip) {
      result.failed.push_back({ref, tip.error().message()});
      continue;
    }
    request.refs.push_back(ref);
    if (*tip) request.have_tips.insert_or_assign(ref, **tip);
  }
  if (request.refs.empty()) return result;
  // Commits behind the tips let a server that does not know a tip (it is
  // behind, or the histories forked) still leave out what both hold. They
  // only make the bundle smaller: when they cannot be read, none are named.
  if (auto haves = context::sync_have_commits(store, request.refs)) request.have_commits = std::move(*haves);
  if (auto sent = send_record(client, stream_id, request, true); !sent) return std::unexpected(sent.error().message);

  auto created = ScratchFile::create(recv_bundle_path(scratch, sync_id), kMaxSyncBundle);
  if (!created) return std::unexpected(created.error());
  std::optional<ScratchFile> file(std::move(*created));

  json::NdjsonReader<wire::SyncRecord> reader;
  daemon::PeerStreamReader stream(client, stream_id, "stream ended before Done");
  for (;;) {
    auto bytes = stream.next();
    if (!bytes) return std::unexpected(bytes.error().message);
    for (wire::SyncRecord& record : reader.feed(*bytes)) {
      if (auto* deny = std::get_if<wire::SyncDeny>(&record)) {
        if (deny->sync_id != sync_id) continue;
        result.denied.insert(result.denied.end(), deny->refs.begin(), deny->refs.end());
      } else if (auto* chunk = std::get_if<wire::SyncChunk>(&record)) {
        if (chunk->sync_id != sync_id) continue;
        auto decoded = proto::base64_decode(chunk->data_b64);
        if (!decoded)
          return std::unexpected(proto::base64_error_text(chunk->data_b64).value_or("invalid base64 chunk"));
        if (auto written = file->write_at(chunk->offset, *decoded); !written) return std::unexpected(written.error());
      } else if (auto* err = std::get_if<wire::SyncErr>(&record)) {
        if (err->sync_id != sync_id) continue;
        return std::unexpected("sync refused: " + one_line_excerpt(err->message, kPeerTextBytes));
      } else if (auto* done = std::get_if<wire::SyncDone>(&record)) {
        if (done->sync_id != sync_id) continue;
        if (done->total == 0) {
          merge_held_tips(store, request.refs, result);
          settle_idle_trees(store, request.refs, result);
          return result;
        }
        auto size = file->size();
        if (!size) return std::unexpected(size.error());
        if (*size != done->total) return std::unexpected(fmt::format("bundle incomplete: {} of {} bytes", *size, done->total));
        // Only what was asked for is fetched and merged. The bundle goes
        // before the merges: its objects are in the store now, and the
        // check-outs need the room.
        auto fetched = context::fetch_sync_bundle(store, file->path(), request.refs, &result.failed);
        file.reset();
        if (!fetched) return std::unexpected(fetched.error().message());
        for (const std::string& ref : done->refs) {
          auto tip = fetched->find(ref);
          if (tip == fetched->end()) continue;
          auto merged = context::sync_merge(store, ref, tip->second);
          if (!merged) {
            result.failed.push_back(
                {ref, merged.error().message(), merged.error().code == context::ContextErrc::TimedOut});
            continue;
          }
          result.outcomes.push_back(std::move(*merged));
        }
        merge_held_tips(store, request.refs, result);
        settle_idle_trees(store, request.refs, result);
        return result;
      }
    }
  }
}

void report_sync_conflicts(std::string_view peer, const std::vector<context::SyncMergeReport>& outcomes,
                           const std::function<void(std::string_view line)>& emit) {
  for (const context::SyncMergeReport& outcome : outcomes) {
    const std::optional<fs::path> worktree = context::context_branch_worktree(fs::path(), outcome.branch);
    const std::string folder = worktree ? worktree->relative_path().string() : outcome.branch;
    if (outcome.folder_remade)
      emit(fmt::format("SYNC_TREE_REMADE:{}:{}:the work tree folder {} was gone (moved or deleted): checked out again "
                       "at the branch's tip; a folder put back there later is brought to the tip, never committed "
                       "over it",
                       peer, outcome.branch, folder));
    if (outcome.put_back)
      emit(fmt::format("SYNC_TREE_PUT_BACK:{}:{}:{}", peer, outcome.branch,
                       context::put_back_text(folder, *outcome.put_back)));
    if (outcome.remade) {
      emit(fmt::format("SYNC_REF_MISSING:{}:{}:the branch ref was missing here while its work tree was left; made "
                       "again at the peer's tip, its work tree brought to that tip ({} local file(s) kept as changes "
                       "of this machine)",
                       peer, outcome.branch, outcome.kept.size()));
    }
    for (const std::string& path : outcome.conflicts)
      emit(fmt::format("SYNC_CONFLICT:{}:{}:{}", peer, outcome.branch, logged_path(path)));
  }
}

}  // namespace kyt::brain
