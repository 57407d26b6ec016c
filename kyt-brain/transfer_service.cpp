/*
 * Serves one peer stream that either pushes a file into the transfers folder or fetches one out of
 * it. receive_xfer decodes the stream into records and hands them in order to XferExchange, until
 * one of them ends the exchange or the peer stops sending. A push stays open across records in
 * ReceiveState: the push record opens a part file, chunks fill it, and done renames it into place;
 * a fetch is answered whole within its one record. Both leave progress records on disk, from which
 * sweep_unfinished_pushes later finds the part files of interrupted pushes.
 */
#include "kyt-brain/transfer_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <optional>
#include <span>
#include <vector>

#include "kyt-brain/push_space.h"
#include "kyt-brain/stream_route_checks.h"
#include "kyt-brain/transfer_paths.h"
#include "kyt-codec/base64.h"
#include "kyt-codec/debug_escape.h"
#include "kyt-identity/peer_access.h"
#include "kyt-json/json_codec.h"
#include "kyt-json/ndjson.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/folder_access.h"
#include "kyt-platform/platform_error.h"
#include "kyt-remote/stream_read.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/read_text_file.h"
#include "kyt-store/transfer_progress.h"
#include "kyt-wire/bulk_records.h"

namespace kyt::brain {

namespace {

using XferKind = XferOutcome::Kind;
using XferResult = std::expected<XferOutcome, std::string>;
using platform::os_error_text;

// The open push of a stream: its temp file, written at each chunk's offset,
// until the commit renames it over the final file, and its claim on the
// free space for the bytes it has yet to write.
class ReceiveState {
 public:
  // Takes over both descriptors and the claim. `dir` stays open because the later unlink, rename
  // and size checks name files relative to it, so they act on the folder that was opened even if
  // its path changes meanwhile. Destroying the object leaves the part file on disk; within this
  // class only discard and commit remove or rename it.
  ReceiveState(platform::UniqueFd dir, platform::UniqueFd file, std::string xfer_id, std::string path,
               std::string final_name, std::string temp_name, std::uint64_t total, PushSpaceClaim claim)
      : dir_(std::move(dir)),
        file_(std::move(file)),
        xfer_id_(std::move(xfer_id)),
        path_(std::move(path)),
        final_name_(std::move(final_name)),
        temp_name_(std::move(temp_name)),
        total_(total),
        claim_(std::move(claim)) {}

  const std::string& xfer_id() const { return xfer_id_; }
  const std::string& path() const { return path_; }
  std::uint64_t total() const { return total_; }
  // The highest end offset this push has written, not a count of bytes: 2 bytes at offset 3 give 5
  // even when nothing came before them. It starts at 0 even if the part file already holds bytes
  // of an earlier try.
  std::uint64_t written_mark() const { return mark_; }

  // Writes `bytes` at `offset` of the temp file and raises the mark.
  std::expected<void, std::string> write_chunk(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
    // commit empties the descriptor, so a chunk that comes after it gets an error instead of
    // reaching a finished file.
    if (!file_) return std::unexpected(std::string("chunk after commit"));
    std::size_t done = 0;
    while (done < bytes.size()) {
      // pwrite carries its own position, so chunks may come in any order or repeat a range. It may
      // also write less than asked, hence the loop. take_chunk has already checked that the range
      // ends within the total.
      const ssize_t n = ::pwrite(file_.get(), bytes.data() + done, bytes.size() - done,
                                 static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      // A return of 0 sets no errno, so it is reported as EIO; looping on it might never end.
      if (n <= 0) return std::unexpected(fmt::format("write {}: {}", temp_name_, os_error_text(n < 0 ? errno : EIO)));
      done += static_cast<std::size_t>(n);
    }
    // The maximum keeps the mark from falling back when a chunk rewrites an earlier range.
    mark_ = std::max(mark_, offset + bytes.size());
    // The claim covers only what is still to come: with a total of 10 and a mark of 5 it shrinks
    // to 5. The min keeps the unsigned subtraction from wrapping below zero.
    claim_.shrink_to(total_ - std::min(mark_, total_));
    return {};
  }

  // Closes the temp file and removes it: the push failed, and what it
  // wrote would only hold the disk.
  void discard() {
    // A failed commit may have closed the file already; the unlink needs only the folder
    // descriptor and the name, so it works in both cases.
    file_.reset();
    (void)::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    claim_.shrink_to(0);
  }

  // Closes the temp file and makes it the final file when it holds exactly
  // `total` bytes; a final file that already holds them (an earlier commit
  // of the same push) counts as committed and the temp file goes.
  std::expected<void, std::string> commit(std::uint64_t total) {
    if (file_) {
      // Flushing comes before the rename, so that the final name is not given to data that has yet
      // to reach the disk.
      const bool flushed = ::fsync(file_.get()) == 0;
      // Closing the file may overwrite errno, so it is saved before the reset.
      const int err = errno;
      file_.reset();
      if (!flushed) return std::unexpected(fmt::format("flush {}: {}", temp_name_, os_error_text(err)));
    }
    // The size is read from disk and not from mark_, because a part file kept from an earlier try
    // may hold bytes this object never wrote.
    if (size_at(temp_name_) == total) {
      // Both names lie in the same folder, so the rename replaces an existing final file in one
      // step and readers see the old file or the new one, not a mixture.
      if (::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), final_name_.c_str()) != 0)
        return std::unexpected(fmt::format("rename {} to {}: {}", temp_name_, final_name_, os_error_text(errno)));
    } else if (size_at(final_name_) == total) {
      (void)::unlinkat(dir_.get(), temp_name_.c_str(), 0);
    } else {
      return std::unexpected(fmt::format("incomplete transfer {}: temp holds neither {} bytes nor a committed final",
                                         xfer_id_, total));
    }
    mark_ = total;
    return {};
  }

 private:
  // The size of regular file `name` in the folder; nullopt otherwise.
  std::optional<std::uint64_t> size_at(const std::string& name) const {
    struct stat st{};
    // A symbolic link is looked at itself and not through its target, so a link, a folder or a
    // missing name all count as holding no file.
    if (::fstatat(dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode))
      return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  }

  platform::UniqueFd dir_;
  platform::UniqueFd file_;
  std::string xfer_id_;
  std::string path_;
  std::string final_name_;
  std::string temp_name_;
  std::uint64_t total_ = 0;
  std::uint64_t mark_ = 0;
  PushSpaceClaim claim_;
};

// One transfer stream being served.
class XferExchange {
 public:
  // The strings and paths are copied, but the client is held by reference and must outlive the
  // exchange.
  XferExchange(daemon::BrokerClient& client, std::uint64_t stream_id, std::string_view endpoint,
               std::string_view peer_hex, const std::filesystem::path& transfers_dir,
               const std::filesystem::path& progress_dir)
      : client_(client),
        stream_id_(stream_id),
        endpoint_(endpoint),
        peer_hex_(peer_hex),
        transfers_dir_(transfers_dir),
        progress_dir_(progress_dir) {}

  // The end of the exchange the record brings, or nullopt to read on.
  std::optional<XferResult> handle(wire::XferRecord& record) {
    // A push that opens, a chunk that is written and a record that is skipped give nullopt; a
    // fetch, a matching done and every refusal or failure give an end.
    if (auto* push = std::get_if<wire::XferPush>(&record)) return receive_push(*push);
    if (auto* fetch = std::get_if<wire::XferFetch>(&record)) return serve_fetch(*fetch);
    if (auto* chunk = std::get_if<wire::XferChunk>(&record)) return take_chunk(*chunk);
    if (auto* done = std::get_if<wire::XferDone>(&record)) return take_done(*done);
    // An err from the peer ends the exchange without an answer. std::get throws on any other
    // alternative, so a new record kind needs its own line above this one.
    return XferOutcome{XferKind::Failed, 0, std::get<wire::XferErr>(record).message};
  }

  // The peer finished its half first: the temp file stays for a later push.
  XferResult detach() {
    // Sends no record, only the end of this side's half. state_ is not discarded, so the progress
    // record of an open push stays "active".
    if (auto sent = finish(""); !sent) return std::unexpected(sent.error());
    return XferOutcome{XferKind::Detached, 0, ""};
  }

 private:
  // `finish_stream` ends this side's half of the stream, so it goes with the last write of an
  // exchange and nothing may follow it.
  std::expected<void, std::string> write(std::string_view bytes, bool finish_stream) {
    if (auto sent = remote::send_on_stream(client_, stream_id_, bytes, finish_stream); !sent)
      return std::unexpected(std::move(sent.error().message));
    return {};
  }
  std::expected<void, std::string> finish(std::string_view line) { return write(line, true); }

  // The peer sees a stream that ends empty, with no reason given; only the returned outcome tells
  // of the refusal.
  XferResult refused() {
    if (auto sent = finish(""); !sent) return std::unexpected(sent.error());
    return XferOutcome{XferKind::Refused, 0, ""};
  }
  // Answers the request with an err record and ends the stream.
  XferResult send_xfer_err(const std::string& xfer_id, std::string message) {
    if (auto sent = finish(json::ndjson_encode(wire::XferRecord{wire::XferErr{xfer_id, message}})); !sent)
      return std::unexpected(sent.error());
    return XferOutcome{XferKind::Failed, 0, std::move(message)};
  }
  // Ends the open push as failed: its temp file goes, its progress record
  // says "error", and the peer is answered with an err record.
  XferResult fail_push(std::string message) {
    // The order matters: the progress record and the copy of the id both read state_, which the
    // reset then destroys.
    state_->discard();
    progress(true, state_->xfer_id(), state_->path(), state_->written_mark(), state_->total(), "error");
    const std::string xfer_id = state_->xfer_id();
    state_.reset();
    return send_xfer_err(xfer_id, std::move(message));
  }
  // A progress record that cannot be written is ignored, so the transfer itself goes on.
  void progress(bool incoming, const std::string& xfer_id, const std::string& path, std::uint64_t done,
                std::uint64_t total, const char* state) {
    (void)store::TransferProgress::write(progress_dir_, incoming,
                                         store::TransferProgress{xfer_id, path, done, total, state});
  }
  std::string open_failure(const std::string& path, int os_error) const {
    return fmt::format("open {}: {}", proto::debug_str(path), os_error_text(os_error));
  }

  std::optional<XferResult> receive_push(const wire::XferPush& push) {
    // Access is checked before the path is looked at, so a peer that is not admitted causes no
    // folder or file to be made.
    if (store::peer_denied_access(endpoint_, peer_hex_, false)) return refused();
    auto names = resolve_transfer_path(push.path);
    if (!names) return send_xfer_err(push.xfer_id, names.error());
    (void)platform::create_private_dir_all(transfers_dir_);
    // The claim is taken before any folder of the path or the part file is created, so a push that
    // does not fit leaves nothing below the transfers folder.
    auto claim = PushSpaceClaim::take(transfers_dir_, push.total);
    if (!claim)
      return send_xfer_err(push.xfer_id, fmt::format("refused push of {} bytes: not enough free space", push.total));
    // Passing true lets a push create the missing folders of its path, such as "reports" for
    // "reports/day1.txt"; a fetch and the sweep pass false.
    auto parent = open_transfer_parent(transfers_dir_, *names, true);
    if (!parent) {
      if (parent.error().link) return send_xfer_err(push.xfer_id, root_relative_refusal(push.path));
      return send_xfer_err(push.xfer_id, open_failure(push.path, parent.error().os_error));
    }
    const std::string temp = temp_name_for(parent->leaf, push.xfer_id);
    // There is no O_TRUNC: the same path and id give the same part name, so a repeated push finds
    // the bytes of its earlier try and may send only the rest. O_NOFOLLOW makes the open fail if
    // that name is a link.
    platform::UniqueFd file(::openat(parent->dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
      // is_link_at may make system calls that change errno, so the error of the open is saved
      // first.
      const int err = errno;
      if (is_link_at(parent->dir.get(), temp)) return send_xfer_err(push.xfer_id, root_relative_refusal(push.path));
      return send_xfer_err(push.xfer_id, open_failure(push.path, err));
    }
    // A new push replaces an earlier one; its temp file closes uncommitted.
    state_.reset();
    state_.emplace(std::move(parent->dir), std::move(file), push.xfer_id, push.path, parent->leaf, temp, push.total,
                   std::move(*claim));
    // Written only once the part file is open, so a refused push leaves no "active" record behind.
    progress(true, push.xfer_id, push.path, 0, push.total, "active");
    return std::nullopt;
  }

  std::optional<XferResult> take_chunk(const wire::XferChunk& chunk) {
    // A chunk without an open push, or with another id, is skipped and the stream is read on.
    if (!state_ || chunk.xfer_id != state_->xfer_id()) return std::nullopt;
    auto bytes = proto::base64_decode(chunk.data_b64);
    if (!bytes) return fail_push("chunk data: " + proto::base64_error_text(chunk.data_b64).value_or("bad base64"));
    // A chunk must end within the announced total: nothing else bounds the
    // temp file a peer can make.
    const std::uint64_t total = state_->total();
    // Testing the size first keeps the subtraction from wrapping, and no sum of offset and size is
    // formed that could overflow. With a total of 5, 3 bytes at offset 3 fail because 3 > 5 - 3,
    // while 2 bytes at offset 3 pass.
    if (bytes->size() > total || chunk.offset > total - bytes->size())
      return fail_push(
          fmt::format("chunk out of range: offset {} + {} bytes exceeds total {}", chunk.offset, bytes->size(), total));
    if (auto wrote = state_->write_chunk(chunk.offset, *bytes); !wrote) return fail_push(wrote.error());
    progress(true, state_->xfer_id(), state_->path(), state_->written_mark(), total, "active");
    return std::nullopt;
  }

  std::optional<XferResult> take_done(const wire::XferDone& done) {
    if (!state_ || done.xfer_id != state_->xfer_id()) return std::nullopt;
    if (auto committed = state_->commit(done.total); !committed) return fail_push(committed.error());
    // The record says "done" before the answer goes out, so a failed send does not leave a
    // committed push marked "active".
    progress(true, done.xfer_id, state_->path(), done.total, done.total, "done");
    if (auto sent = finish(json::ndjson_encode(wire::XferRecord{wire::XferDone{done.xfer_id, done.total}})); !sent)
      return std::unexpected(sent.error());
    return XferOutcome{XferKind::Received, done.total, ""};
  }

  std::optional<XferResult> serve_fetch(const wire::XferFetch& fetch) {
    if (store::peer_denied_access(endpoint_, peer_hex_, false)) return refused();
    auto names = resolve_transfer_path(fetch.path);
    if (!names) return send_xfer_err(fetch.xfer_id, names.error());
    auto parent = open_transfer_parent(transfers_dir_, *names, false);
    if (!parent) {
      if (parent.error().link) return send_xfer_err(fetch.xfer_id, root_relative_refusal(fetch.path));
      return send_xfer_err(fetch.xfer_id, open_failure(fetch.path, parent.error().os_error));
    }
    // Not blocking, so a FIFO cannot hold the open; only a regular file is
    // served.
    platform::UniqueFd file(
        ::openat(parent->dir.get(), parent->leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file) {
      const int err = errno;
      if (is_link_at(parent->dir.get(), parent->leaf))
        return send_xfer_err(fetch.xfer_id, root_relative_refusal(fetch.path));
      return send_xfer_err(fetch.xfer_id, open_failure(fetch.path, err));
    }
    struct stat st{};
    // Asks the open descriptor and not the path, so the check and the later reads concern the same
    // file. A failure here ends the serve as an error, without an err record to the peer.
    if (::fstat(file.get(), &st) != 0) return std::unexpected(fmt::format("metadata {}: {}", fetch.path, os_error_text(errno)));
    // A folder can be opened for reading without an error, so it is turned away only here.
    if (!S_ISREG(st.st_mode))
      return send_xfer_err(fetch.xfer_id, fmt::format("open {}: not a regular file", proto::debug_str(fetch.path)));
    (void)::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
    return send_file(fetch, file.get(), static_cast<std::uint64_t>(st.st_size));
  }

  XferResult send_file(const wire::XferFetch& fetch, int fd, std::uint64_t size) {
    progress(false, fetch.xfer_id, fetch.path, 0, size, "active");
    std::vector<std::uint8_t> buffer(kXferChunkBytes);
    // Doubles as the offset of the next chunk, since the file is read from start to end.
    std::uint64_t sent = 0;
    for (;;) {
      // A file of 150000 bytes goes out as 65536, 65536 and 18928 bytes when each read fills the
      // buffer; a shorter read just makes a shorter chunk.
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(fmt::format("read {}: {}", fetch.path, os_error_text(errno)));
      // An empty file gets here on the first read, so its answer is the done record alone.
      if (n == 0) break;
      const auto bytes = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
      const std::string line = json::ndjson_encode(
          wire::XferRecord{wire::XferChunk{fetch.xfer_id, sent, proto::base64_encode(bytes)}});
      if (auto wrote = write(line, false); !wrote) return std::unexpected(wrote.error());
      sent += static_cast<std::uint64_t>(n);
      progress(false, fetch.xfer_id, fetch.path, sent, size, "active");
    }
    if (auto wrote = finish(json::ndjson_encode(wire::XferRecord{wire::XferDone{fetch.xfer_id, size}})); !wrote)
      return std::unexpected(wrote.error());
    progress(false, fetch.xfer_id, fetch.path, size, size, "done");
    return XferOutcome{XferKind::Sent, size, ""};
  }

  daemon::BrokerClient& client_;
  std::uint64_t stream_id_;
  std::string endpoint_;
  std::string peer_hex_;
  std::filesystem::path transfers_dir_;
  std::filesystem::path progress_dir_;
  // Empty until a push has opened its part file; chunk and done records are skipped as long as it
  // is.
  std::optional<ReceiveState> state_;
};

}  // namespace

std::string xfer_outcome_debug(const XferOutcome& outcome) {
  switch (outcome.kind) {
    case XferKind::Refused:
      return "Refused";
    case XferKind::Sent:
      return fmt::format("Sent({})", outcome.bytes);
    case XferKind::Received:
      return fmt::format("Received({})", outcome.bytes);
    case XferKind::Failed:
      return "Failed(" + proto::debug_str(outcome.message) + ")";
    case XferKind::Detached:
      return "Detached";
  }
  // Reached only by a value outside the enumeration, since each kind returns in the switch.
  return "Detached";
}

// "day1.txt" with id "x 1" gives "day1.txt.x_1.part". The id comes from the peer and may hold a
// slash, so its token is used. The sweep rebuilds names with this function, so a changed format
// would miss part files written under the old one.
std::string temp_name_for(std::string_view final_name, std::string_view xfer_id) {
  return fmt::format("{}.{}.part", final_name, store::file_token(xfer_id));
}

std::expected<XferOutcome, std::string> receive_xfer(HandedStream& stream, std::string_view endpoint,
                                                     std::string_view peer_hex,
                                                     const std::filesystem::path& transfers_dir,
                                                     const std::filesystem::path& progress_dir) {
  XferExchange exchange(stream.client, stream.stream_id, endpoint, peer_hex, transfers_dir, progress_dir);
  // Lives outside the callback because a record may be split over several chunks of the stream.
  json::NdjsonReader<wire::XferRecord> reader;
  std::optional<XferResult> ended;
  auto end = read_handed_stream(stream, std::nullopt, [&](std::string_view chunk) {
    for (wire::XferRecord& record : reader.feed(chunk)) {
      ended = exchange.handle(record);
      // The first end stops the reading; records behind it in the same chunk, such as the chunks
      // of a refused push, are not handled.
      if (ended) return true;
    }
    return false;
  });
  if (!end) return std::unexpected(std::move(end.error().message));
  // `ended` can itself hold an error, for instance a failed send, which is passed on as it is.
  if (ended) return std::move(*ended);
  return exchange.detach();
}

void sweep_unfinished_pushes(const std::filesystem::path& transfers_dir, const std::filesystem::path& progress_dir) {
  // Records that cannot be listed are swept on a later start.
  const auto entries = platform::list_folder(progress_dir);
  for (const auto& entry : entries.value_or(std::vector<std::filesystem::directory_entry>{})) {
    const std::string name = entry.path().filename().string();
    // Records of fetches end in ".send.json" and are passed over, as a fetch has no temp file.
    if (!name.ends_with(".recv.json")) continue;
    auto text = store::read_text_file(entry.path());
    if (!text) continue;
    auto record = json::from_str<store::TransferProgress>(*text);
    if (!record || record->state != "active") continue;
    // The path is resolved again as for a live push, so a record cannot lead the unlink out of the
    // transfers folder.
    if (auto names = resolve_transfer_path(record->path)) {
      if (auto parent = open_transfer_parent(transfers_dir, *names, false))
        (void)::unlinkat(parent->dir.get(), temp_name_for(parent->leaf, record->xfer_id).c_str(), 0);
    }
    // Marked even when the path did not resolve or the file was already gone, so the next sweep
    // passes the record by.
    record->state = "error";
    (void)store::TransferProgress::write(progress_dir, true, *record);
  }
}

StreamOutcome serve_transfer_route(HandedStream& stream, const ServeInput& input, const json::Value& first) {
  auto endpoint = transfer_endpoint(first);
  if (!endpoint) return refuse_stream(stream.client, input.stream_id, endpoint.error());
  auto outcome = receive_xfer(stream, *endpoint, input.peer_hex, store::transfers_dir(),
                              input.paths.scratch_net / "xfer-progress");
  // Only broken exchanges count as failed here; Refused, Failed and Detached are served streams
  // whose kind shows in the text, such as "xfer: Received(5)".
  if (!outcome) return StreamFailed{std::move(outcome.error())};
  return StreamServed{"xfer: " + xfer_outcome_debug(*outcome)};
}

}  // namespace kyt::brain
