#pragma once
// The brain's incoming stream dispatcher. Every exchange another node starts
// with this one runs on a stream the peer opens; its first line names the
// service. The broker's network host announces each peer-opened stream as
// its first bytes arrive (a host that cannot is polled through its stream
// table); the dispatcher hands each to a serving thread (a kept one with its
// broker connection when one is free, else one of its own), and that thread
// reads up to the first line, picks the service and hands it the stream:
// the same subscription with the bytes already read, so every stream is
// read once.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <variant>

#include "kyt-brain/brain_main.h"
#include "kyt-brain/serving_threads.h"
#include "kyt-identity/attachment_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-ipc/broker_client.h"
#include "kyt-json/json_value.h"
#include "kyt-json/ndjson.h"
#include "kyt-remote/stream_read.h"
#include "kyt-store/cached_store_file.h"
#include "kyt-wire/stream_route.h"

namespace kyt::daemon {
class RegistryHost;
}

namespace kyt::brain {

// The folders the stream services use, computed once per dispatcher.
struct BrainPaths {
  std::filesystem::path perch_root;   // the perch tree
  std::filesystem::path releases;     // <data home>/releases
  std::filesystem::path scratch_net;  // <data home>/scratch/net

  // The folders of the running data home.
  static BrainPaths of_data_home();
};

// How long a peer-opened stream may take to deliver its first line.
inline constexpr std::chrono::milliseconds kFirstLineBound{5000};
// Frames a served stream's connection holds before it leaves the rest in
// the broker (each at most one 64 KiB chunk).
inline constexpr std::size_t kHandedQueueFrames = 32;
// How long a stream may wait for a serving slot before it is dropped: a
// little below the asking side's reply bound of 30 s, so nothing is
// delivered after its sender gave up on it.
inline constexpr std::chrono::milliseconds kStaleStreamAfter{25000};

// The result of serving one stream.
struct StreamServed {
  std::string summary;
};
struct StreamUnknown {};
struct StreamFailed {
  std::string error;
};
using StreamOutcome = std::variant<StreamServed, StreamUnknown, StreamFailed>;

// `Served("summary")`, `Unknown` or `Failed("error")`, texts as escaped
// literals.
std::string outcome_debug_text(const StreamOutcome& outcome);

// One serving thread's own copy of what it needs.
struct ServeInput {
  std::string broker_socket;
  std::uint64_t stream_id = 0;
  std::string peer_hex;  // the node that opened the stream
  std::string own_node_hex;  // this node; empty when unknown
  BrainPaths paths;
  daemon::RegistryHost* registry = nullptr;  // lives as long as the brain; null in some tests
  // How long the stream waited for a serving slot after it was first seen.
  std::chrono::milliseconds waited{0};
  // The network host's number of the connection the stream came on.
  std::uint64_t conn_id = 0;
};

// A stream handed to its service from where the first-line read stopped:
// the connection subscribed to it (a reader client whose operations wait at
// most the first-line bound, and whose queue holds a few frames at most, so
// a long stream waits in the broker, not in this process) and the bytes
// received so far, from the stream's first byte on. The service reads on
// with read_handed_stream and writes with send_on_stream on its client;
// requests that await an answer belong on another connection (a subscribed
// one would drop the stream's data while it waits).
using remote::HandedStream;
using remote::read_handed_stream;

// A service, given the stream handed over, its facts and the first record.
using StreamService =
    std::function<StreamOutcome(HandedStream& stream, const ServeInput& input, const json::Value& first)>;
// The services by route; a route without one counts as Unknown.
using StreamServices = std::map<wire::StreamRoute, StreamService>;

class StreamAdmission;

// The services this brain runs (stream_services.cpp); messages from other
// nodes are typed into hosted sessions through one kept connection to the
// broker socket `broker_socket`. The serve probe answers from `admission`'s
// readings when given, else from the files as they stand.
StreamServices brain_stream_services(const std::string& broker_socket,
                                     std::shared_ptr<StreamAdmission> admission = nullptr);

// Whether node `peer_hex` may have its streams served: this node itself, or
// a roster member without a tombstone in a subnet this node holds and has
// not detached. Reads identity/subnet.json, attachment.json and roster.json.
bool peer_may_open_streams(std::string_view peer_hex, std::string_view own_node_hex);

// peer_may_open_streams for a long-lived dispatcher: the three files are
// read again only when one of them changed (inode, size or modification
// time), not once per stream. Safe to call from several threads.
class StreamAdmission {
 public:
  explicit StreamAdmission(std::string own_node_hex);
  bool admits(std::string_view peer_hex);
  // Whether this node serves `subnet` to node `peer_hex`: it holds the
  // subnet, has not detached it, and the peer is a member of it without a
  // tombstone (the serve probe's answer).
  bool serves_subnet_to(std::string_view subnet, std::string_view peer_hex);
  // Why no peer can be admitted as the files last read stand (the roster
  // does not decode); empty when nothing stands in the way.
  std::string refusal_note();

 private:
  struct Loaded {
    store::SubnetStore subnets;
    store::AttachmentStore attachment;
    store::RosterStore roster;
  };
  std::string own_;
  // identity/subnet.json, attachment.json and roster.json.
  store::CachedStoreFiles<Loaded, 3> files_;
};

// What serving a stream uses besides its input.
struct ServeSetup {
  StreamServices services;
  // Who may open streams; everybody when unset.
  std::function<bool(std::string_view peer_hex)> admits;
  // What a refusal adds after "refused: not a member" (a damaged roster);
  // nothing when unset or empty.
  std::function<std::string()> refusal_note;
  // The first line must arrive within this bound and this many bytes; a
  // stream that misses either is not served and its slot is given back.
  std::chrono::milliseconds first_line_bound = kFirstLineBound;
  std::size_t max_first_line = json::kMaxNdjsonLine;
  // A stream that waited this long for a serving slot is dropped: its
  // sender's reply bound has passed, so it was told the exchange failed.
  std::chrono::milliseconds stale_after = kStaleStreamAfter;
};

// The broker's "sessions" row of hosted session `session_id`; nullopt when
// no session matches, its endpoint is empty, or the request fails.
std::optional<proto::SessionInfo> labelled_session(daemon::BrokerClient& client, std::uint64_t session_id);

// Finishes this node's half of a stream with no data (the send's result is
// ignored) and returns Served with `reason` as its summary.
StreamOutcome refuse_stream(daemon::BrokerClient& client, std::uint64_t stream_id, std::string_view reason);

// Serves one stream on a connection taken from `connection`: admission, the
// read of its first line, the route, and the route's service, handed the
// same subscription. The connection is kept for another stream unless this
// one may still send data nobody reads (a first line refused or not read, a
// failed service) or the attach relay used it. Failed with the connect
// error when no connection could be made.
StreamOutcome serve_incoming_stream(ServingConnection& connection, const ServeInput& input,
                                    const ServeSetup& setup);
// The same on a connection of its own, closed after the stream.
StreamOutcome serve_incoming_stream(const ServeInput& input, const ServeSetup& setup);

struct DispatcherSetup {
  std::string broker_socket;
  std::string own_node_hex;  // this node; empty when unknown
  BrainPaths paths;
  daemon::RegistryHost* registry = nullptr;
  std::shared_ptr<const ServeSetup> serve;
  std::chrono::milliseconds poll{100};
  // Serving threads one peer may hold at once; its further streams wait
  // and are tried again every `poll`.
  std::size_t max_streams_per_peer = 64;
  // Serving threads kept with their connections between streams; streams
  // beyond them get a thread of their own.
  std::size_t kept_threads = kKeptServingThreads;
  // One standard-error line; write_stderr_line when unset.
  std::function<void(std::string_view line)> emit;
  // Starts a detached thread (kept serving threads too); false when the
  // system refused one. start_detached_thread when unset.
  std::function<bool(std::function<void()> body)> start_thread;
  // Called each time a kept serving thread waits for its next stream
  // (tests).
  std::function<void()> serving_thread_idle;
};

// The dispatcher loop: subscribes to the announcements of peer-opened
// streams ("net-incoming-subscribe"), or, where the network host cannot
// announce them, polls "net-streams" every `poll`; streams that have to
// wait are tried again every `poll`; an idle dispatcher sleeps until a
// stream has to wait or stop is asked for. Runs until `stop` is asked for
// (success) or the connection or a poll fails (its error text). Each
// peer-opened stream that has received a chunk is served once, on a serving
// thread, which writes "DISPATCH:<stream id>:<outcome>" for an Unknown or
// Failed outcome.
std::expected<void, std::string> dispatch_incoming_streams(const DispatcherSetup& setup,
                                                           std::stop_token stop);

// Starts the dispatcher of this brain on a detached thread; the thread writes
// "DISPATCH_LOOP_FAIL: <error>" when the loop fails. `registry` must live as
// long as the process.
void start_stream_dispatcher(const brain::ConsumerStart& start, daemon::RegistryHost& registry);

}  // namespace kyt::brain
