#include "kyt-brain/stream_dispatcher.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "kyt-brain/broker_connect.h"
#include "kyt-codec/debug_escape.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/thread_roster.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/ndjson.h"
#include "kyt-platform/detached_thread.h"
#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/ipc_kinds.h"
#include "kyt-remote/stream_read.h"
#include "kyt-store/data_home_paths.h"

namespace kyt::brain {

namespace {

// How many serving threads each peer holds; shared by the dispatcher and its
// threads, which may outlive it.
class PeerLoad {
 public:
  bool try_take(const std::string& peer, std::size_t limit) {
    std::lock_guard lock(mutex_);
    std::size_t& n = counts_[peer];
    if (n >= limit) return false;
    ++n;
    return true;
  }
  void give_back(const std::string& peer) {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(peer);
    if (it == counts_.end()) return;
    if (--it->second == 0) counts_.erase(it);
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, std::size_t> counts_;
};

// What the peek at a stream's first line read: the line as the peer sent it
// (the bytes before the first line feed, or everything when the stream
// ended first; nullopt when it outgrew the cap, which no service takes),
// and every byte received, which the service reads on from.
struct Peeked {
  std::optional<std::string> line;
  std::string received;
  bool ended = false;
};

// "no first line within 5s": the peek's bound ran out.
std::string peek_timeout_text(std::chrono::milliseconds bound) {
  if (bound.count() % 1000 == 0) return fmt::format("no first line within {}s", bound.count() / 1000);
  return fmt::format("no first line within {}ms", bound.count());
}

// Subscribes `client` (a reader client) to `stream_id` and reads until its
// first line is in, waiting at most `bound`; the bound's text when it ran
// out first. The subscription stays for the service.
std::expected<Peeked, std::string> peek_first_line(daemon::BrokerClient& client, std::uint64_t stream_id,
                                                   std::size_t max_line, std::chrono::milliseconds bound) {
  if (auto subscribed = client.net_stream_subscribe(stream_id, 0); !subscribed)
    return std::unexpected(subscribed.error().message);
  Peeked peeked;
  std::string& buffer = peeked.received;
  std::size_t line_end = std::string::npos;
  auto end = remote::read_stream_answer(client, stream_id, bound, [&](std::string_view chunk) {
    const std::size_t scanned = buffer.size();
    buffer.append(chunk);
    line_end = buffer.find('\n', scanned);
    return line_end != std::string::npos || buffer.size() > max_line;
  });
  if (!end) return std::unexpected(end.error().message);
  if (line_end == std::string::npos && buffer.size() > max_line) return peeked;
  if (line_end != std::string::npos && line_end > max_line) return peeked;
  if (*end == remote::StreamEnd::TimedOut) return std::unexpected(peek_timeout_text(bound));
  peeked.ended = *end == remote::StreamEnd::Eof;
  peeked.line = buffer.substr(0, line_end == std::string::npos ? buffer.size() : line_end);
  return peeked;
}

// The summary of a stream refused because its peer is no member.
constexpr std::string_view kNotMemberRefusal = "refused: not a member";

}  // namespace

BrainPaths BrainPaths::of_data_home() {
  const std::filesystem::path home = store::data_home();
  return {store::ulkery_dir(), home / "releases", home / "scratch" / "net"};
}

std::string outcome_debug_text(const StreamOutcome& outcome) {
  if (auto* served = std::get_if<StreamServed>(&outcome)) return "Served(" + proto::debug_str(served->summary) + ")";
  if (auto* failed = std::get_if<StreamFailed>(&outcome)) return "Failed(" + proto::debug_str(failed->error) + ")";
  return "Unknown";
}

namespace {

bool member_of_held_subnet(std::string_view peer_hex, const store::SubnetStore& subnets,
                           const store::AttachmentStore& attachment, const store::RosterStore& roster) {
  for (const store::SubnetRecord& subnet : subnets.subnets) {
    if (attachment.is_detached(subnet.name)) continue;
    if (roster.is_member(subnet.name, peer_hex)) return true;
  }
  return false;
}

}  // namespace

bool peer_may_open_streams(std::string_view peer_hex, std::string_view own_node_hex) {
  if (!own_node_hex.empty() && peer_hex == own_node_hex) return true;
  return member_of_held_subnet(peer_hex, store::SubnetStore::load(), store::AttachmentStore::load(),
                               store::RosterStore::load());
}

StreamAdmission::StreamAdmission(std::string own_node_hex)
    : own_(std::move(own_node_hex)),
      files_({store::subnet_json_path(), store::attachment_path(), store::roster_path()},
             [](const store::CachedStoreFiles<Loaded, 3>::Paths& paths) {
               return Loaded{store::SubnetStore::load_from(paths[0]), store::AttachmentStore::load_from(paths[1]),
                             store::RosterStore::load_from(paths[2])};
             }) {}

bool StreamAdmission::admits(std::string_view peer_hex) {
  if (!own_.empty() && peer_hex == own_) return true;
  const std::shared_ptr<const Loaded> loaded = files_.get();
  return member_of_held_subnet(peer_hex, loaded->subnets, loaded->attachment, loaded->roster);
}

bool StreamAdmission::serves_subnet_to(std::string_view subnet, std::string_view peer_hex) {
  const std::shared_ptr<const Loaded> loaded = files_.get();
  const auto& held = loaded->subnets.subnets;
  const bool holds = std::any_of(held.begin(), held.end(), [&](const store::SubnetRecord& r) { return r.name == subnet; });
  return holds && !loaded->attachment.is_detached(subnet) && loaded->roster.is_member(subnet, peer_hex);
}

std::string StreamAdmission::refusal_note() {
  const std::shared_ptr<const Loaded> loaded = files_.last();
  if (!loaded || !loaded->roster.damaged) return {};
  return fmt::format("{} does not decode: no peer is known as a member until it is repaired or removed",
                     store::roster_path().string());
}

std::optional<proto::SessionInfo> labelled_session(daemon::BrokerClient& client, std::uint64_t session_id) {
  auto sessions = client.sessions();
  if (!sessions) return std::nullopt;
  for (proto::SessionInfo& session : *sessions) {
    if (session.session_id != session_id) continue;
    if (session.endpoint.empty()) return std::nullopt;
    return std::move(session);
  }
  return std::nullopt;
}

StreamOutcome refuse_stream(daemon::BrokerClient& client, std::uint64_t stream_id, std::string_view reason) {
  (void)remote::send_on_stream(client, stream_id, "", true);
  return StreamServed{std::string(reason)};
}

namespace {

// A serving connection as a stream's first-line read needs it: a reader
// client, so the read's bound holds, whose queue is bounded, so a long
// stream (a transfer) waits in the broker while the service works.
ServingConnection::Connect serving_connect(std::string broker_socket, std::chrono::milliseconds read_deadline) {
  return [broker_socket = std::move(broker_socket), read_deadline] {
    BrokerConnectRetry retry;
    retry.read_deadline = read_deadline;
    retry.reader_queue_bound = kHandedQueueFrames;
    return connect_broker_retrying(broker_socket, {}, retry);
  };
}

// Serves one stream on `client`; `reusable` tells whether the connection
// may serve another stream: not after a stream it may still receive data
// of from a peer nobody reads any more (a refused first line, a failed
// service), nor after the attach relay, which subscribed it to a session.
StreamOutcome serve_on(daemon::BrokerClient& client, const ServeInput& input, const ServeSetup& setup,
                       bool& reusable) {
  reusable = false;
  // A node that is no member (or no longer one) gets nothing served.
  if (setup.admits && !setup.admits(input.peer_hex)) {
    reusable = true;
    const std::string note = setup.refusal_note ? setup.refusal_note() : std::string();
    return refuse_stream(client, input.stream_id,
                         note.empty() ? std::string(kNotMemberRefusal)
                                      : fmt::format("{} \u2014 {}", kNotMemberRefusal, note));
  }
  // A stream that waited for a serving slot past the sender's reply bound
  // was already reported to its sender as failed: it is dropped, never
  // delivered late.
  if (input.waited >= setup.stale_after) {
    reusable = true;
    (void)refuse_stream(client, input.stream_id, "");
    return StreamFailed{fmt::format("dropped: waited {}s for a serving slot, past the sender's reply bound",
                                    std::chrono::duration_cast<std::chrono::seconds>(input.waited).count())};
  }
  auto peeked = peek_first_line(client, input.stream_id, setup.max_first_line, setup.first_line_bound);
  if (!peeked) {
    // A sender that never finishes its first line gives its slot back.
    (void)refuse_stream(client, input.stream_id, "");
    return StreamFailed{peeked.error()};
  }
  if (!peeked->line) return StreamUnknown{};
  auto first = json::parse(*peeked->line);
  if (!first) return StreamUnknown{};
  const wire::StreamRoute route = wire::classify_first_line(*first);
  auto service = setup.services.find(route);
  if (route == wire::StreamRoute::Unknown || service == setup.services.end()) return StreamUnknown{};
  if (!service->second) return StreamUnknown{};
  // The service reads on from the peek's connection, still subscribed, and
  // what was read: the stream is read once.
  HandedStream handed{client, input.stream_id, std::move(peeked->received), peeked->ended};
  StreamOutcome outcome = service->second(handed, input, *first);
  // This side's half ends once the service is done, also after a feed that
  // answers nothing: a peer-opened stream holds one of the stream credits
  // its connection gives the peer until both halves ended, so a half left
  // open would, after that many feeds, leave the peer unable to open any
  // stream on the connection. A service that finished it already makes
  // this a refused no-op. The attach relay ends its half itself, with its
  // closing record, and is left to do so: with an extra end on its stream, a
  // local attacher displaced by another node's take lost its closing line.
  if (route != wire::StreamRoute::Attach) (void)remote::send_on_stream(client, input.stream_id, "", true);
  reusable = route != wire::StreamRoute::Attach && std::holds_alternative<StreamServed>(outcome);
  return outcome;
}

}  // namespace

StreamOutcome serve_incoming_stream(ServingConnection& connection, const ServeInput& input,
                                    const ServeSetup& setup) {
  auto client = connection.take();
  if (!client) return StreamFailed{client.error().message};
  bool reusable = false;
  StreamOutcome outcome = serve_on(**client, input, setup, reusable);
  connection.release(reusable);
  return outcome;
}

StreamOutcome serve_incoming_stream(const ServeInput& input, const ServeSetup& setup) {
  ServingConnection connection(serving_connect(input.broker_socket, setup.first_line_bound), 1,
                               setup.first_line_bound);
  return serve_incoming_stream(connection, input, setup);
}

namespace {

// Starts serving a peer-opened stream; false when it has to wait and be
// offered again.
using OfferStream = std::function<bool(const proto::NetStreamInfo& row)>;

// The announcements of peer-opened streams ("net-stream-incoming"), read on
// a thread of their own from a connection subscribed to them. The reader
// offers each announced stream for serving itself, so a stream reaches its
// serving thread without a pass through the dispatcher; a stream that has
// to wait is queued for the dispatcher, which can wait for it with a time
// limit. The thread ends with the connection.
class Announcements {
 public:
  // Subscribes on a connection of its own: the announcer, or nullptr when
  // the broker's network host cannot announce streams (the dispatcher then
  // polls the stream table); the connection's error text when it failed.
  static std::expected<std::shared_ptr<Announcements>, std::string> start(const std::string& broker_socket,
                                                                          OfferStream offer) {
    auto client = connect_broker_retrying(broker_socket);
    if (!client) return std::unexpected(client.error().message);
    if (auto sent = client->send(proto::kind::net_incoming_subscribe); !sent)
      return std::unexpected(sent.error().message);
    auto self = std::make_shared<Announcements>();
    self->offer_ = std::move(offer);
    // The first answer tells whether announcements come: an error refuses
    // them; the acknowledgement or a first announcement starts them.
    auto first = client->read_event();
    if (!first) return std::unexpected(first.error().message);
    if (std::holds_alternative<proto::ErrorEvent>(*first)) return nullptr;
    self->take(*first);
    auto shared_client = std::make_shared<daemon::BrokerClient>(std::move(*client));
    if (!platform::start_detached_thread([self, shared_client] { self->read_all(*shared_client); }))
      return nullptr;
    return self;
  }

  // Waits until a stream that has to wait is queued, the connection has
  // ended, stop is asked for or `until` (when given) passes; takes what is
  // queued. The connection's error once it has ended with nothing left.
  std::expected<std::vector<proto::NetStreamInfo>, std::string> wait(
      std::optional<std::chrono::steady_clock::time_point> until, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    const auto arrived = [&] { return !rows_.empty() || ended_; };
    if (until)
      ready_.wait_until(lock, stop, *until, arrived);
    else
      ready_.wait(lock, stop, arrived);
    if (rows_.empty() && ended_) return std::unexpected(error_);
    return std::exchange(rows_, {});
  }

 private:
  void take(const daemon::BrokerEvent& event) {
    const auto* other = std::get_if<daemon::OtherEvent>(&event);
    if (other == nullptr || other->envelope.kind != proto::kind::net_stream_incoming) return;
    auto row = proto::read_payload<proto::NetStreamInfo>(other->envelope.payload);
    if (!row || offer_(*row)) return;
    std::lock_guard lock(mutex_);
    rows_.push_back(std::move(*row));
    ready_.notify_all();
  }
  void read_all(daemon::BrokerClient& client) {
    for (;;) {
      auto event = client.read_event();
      if (!event) {
        std::lock_guard lock(mutex_);
        ended_ = true;
        error_ = event.error().message;
        ready_.notify_all();
        return;
      }
      take(*event);
    }
  }

  OfferStream offer_;
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::vector<proto::NetStreamInfo> rows_;
  bool ended_ = false;
  std::string error_;
};

// Which peer-opened streams were served and which wait, and where each
// goes: a kept serving thread when one is free, else a thread of its own.
// Used by the dispatcher and the announcement reader, which may outlive it:
// once closed, nothing more is served.
class StreamIntake {
 public:
  StreamIntake(const DispatcherSetup& setup, std::shared_ptr<const ServeSetup> serve)
      : broker_socket_(setup.broker_socket),
        own_node_hex_(setup.own_node_hex),
        paths_(setup.paths),
        registry_(setup.registry),
        max_streams_per_peer_(setup.max_streams_per_peer),
        serve_(std::move(serve)),
        emit_(setup.emit ? setup.emit : std::function<void(std::string_view)>(daemon::write_stderr_line)),
        start_thread_(setup.start_thread ? setup.start_thread : platform::start_detached_thread),
        connect_(serving_connect(setup.broker_socket, serve_->first_line_bound)),
        threads_(std::in_place, ServingThreads::Setup{setup.kept_threads, kServingThreadIdleEnd,
                                                      kStreamsPerServingConnection, serve_->first_line_bound,
                                                      connect_, start_thread_, setup.serving_thread_idle}) {}

  // Starts serving a peer-opened stream with data; false when it has to
  // wait (its peer holds its share of threads, or no thread could start).
  bool offer(const proto::NetStreamInfo& row) {
    std::lock_guard lock(mutex_);
    if (!threads_ || row.initiated_locally || row.next_seq == 0 || served_.contains(row.stream_id)) return true;
    const auto now = std::chrono::steady_clock::now();
    const auto seen = first_seen_.try_emplace(row.stream_id, now).first->second;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(now - seen);
    // A stream that waited past the sender's reply bound is dropped now,
    // without a slot: it is never served, so it must not wait for one.
    const bool holds_slot = waited < serve_->stale_after;
    if (holds_slot && !load_->try_take(row.remote_id_hex, max_streams_per_peer_)) return false;
    ServeInput input{broker_socket_, row.stream_id, row.remote_id_hex, own_node_hex_, paths_, registry_, waited,
                     row.conn_id};
    if (!start(serve_job(std::move(input), holds_slot))) {
      if (holds_slot) load_->give_back(row.remote_id_hex);
      emit_(fmt::format("DISPATCH_THREAD_FAIL: stream {}: no serving thread could be started; "
                        "trying again at the next poll",
                        row.stream_id));
      return false;
    }
    served_.insert(row.stream_id);
    first_seen_.erase(row.stream_id);
    return true;
  }

  // Forgets when the streams not `listed` were first seen (they are gone).
  void keep_listed(const std::unordered_set<std::uint64_t>& listed) {
    std::lock_guard lock(mutex_);
    std::erase_if(first_seen_, [&](const auto& entry) { return !listed.contains(entry.first); });
  }

  // Serves nothing more; idle kept threads end.
  void close() {
    std::lock_guard lock(mutex_);
    threads_.reset();
  }

 private:
  // Serving `input` on a connection, then giving its peer's slot back (when
  // it took one) and saying what went wrong.
  ServingJob serve_job(ServeInput input, bool holds_slot) {
    return [input = std::move(input), serve = serve_, load = load_, emit = emit_,
            holds_slot](ServingConnection& connection) {
      const StreamOutcome outcome = serve_incoming_stream(connection, input, *serve);
      if (holds_slot) load->give_back(input.peer_hex);
      if (!std::holds_alternative<StreamServed>(outcome)) {
        emit(fmt::format("DISPATCH:{}:{}", input.stream_id, outcome_debug_text(outcome)));
      } else if (const std::string& summary = std::get<StreamServed>(outcome).summary;
                 summary.starts_with(kNotMemberRefusal)) {
        // The sender only sees its delivery unconfirmed: say here why.
        emit(fmt::format("DISPATCH_REFUSED:{}:{} (from {})", input.stream_id, summary, input.peer_hex));
      }
    };
  }

  // Runs `job` on a kept thread, or, when all are busy, on a thread and a
  // connection of its own; false when no thread could be started.
  bool start(ServingJob job) {
    const ServingThreads::Handed handed = threads_->hand(job);
    if (handed == ServingThreads::Handed::Taken) return true;
    if (handed == ServingThreads::Handed::Refused) return false;
    return start_thread_([job = std::move(job), connect = connect_, bound = serve_->first_line_bound] {
      ServingConnection own(connect, 1, bound);
      job(own);
    });
  }

  const std::string broker_socket_;
  const std::string own_node_hex_;
  const BrainPaths paths_;
  daemon::RegistryHost* const registry_;
  const std::size_t max_streams_per_peer_;
  const std::shared_ptr<const ServeSetup> serve_;
  const std::function<void(std::string_view)> emit_;
  const std::function<bool(std::function<void()>)> start_thread_;
  const ServingConnection::Connect connect_;
  const std::shared_ptr<PeerLoad> load_ = std::make_shared<PeerLoad>();
  std::mutex mutex_;
  std::optional<ServingThreads> threads_;
  std::unordered_set<std::uint64_t> served_;
  // When each stream waiting for a slot was first seen with data.
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> first_seen_;
};

}  // namespace

std::expected<void, std::string> dispatch_incoming_streams(const DispatcherSetup& setup,
                                                           std::stop_token stop) {
  auto intake =
      std::make_shared<StreamIntake>(setup, setup.serve ? setup.serve : std::make_shared<const ServeSetup>());
  // The announcement reader may outlive this call: it serves nothing after.
  const std::unique_ptr<StreamIntake, void (*)(StreamIntake*)> closing(intake.get(),
                                                                       [](StreamIntake* i) { i->close(); });

  // The network host announces each stream a peer opens as its first
  // bytes arrive, so a stream is served without waiting for a poll; streams
  // that have to wait are tried again every poll period.
  auto announced =
      Announcements::start(setup.broker_socket, [intake](const proto::NetStreamInfo& row) { return intake->offer(row); });
  if (!announced) return std::unexpected(announced.error());
  if (*announced) {
    std::vector<proto::NetStreamInfo> waiting;
    for (;;) {
      if (stop.stop_requested()) return {};
      // Idle, the dispatcher sleeps until a stream to wait or stop wakes it.
      std::optional<std::chrono::steady_clock::time_point> until;
      if (!waiting.empty()) until = std::chrono::steady_clock::now() + setup.poll;
      auto rows = (*announced)->wait(until, stop);
      if (!rows) return std::unexpected(rows.error());
      std::vector<proto::NetStreamInfo> next;
      for (auto* list : {&waiting, &*rows})
        for (const proto::NetStreamInfo& row : *list)
          if (!intake->offer(row)) next.push_back(row);
      waiting = std::move(next);
    }
  }

  // A network host that announces nothing: its stream table is polled.
  auto client = connect_broker_retrying(setup.broker_socket);
  if (!client) return std::unexpected(client.error().message);
  for (;;) {
    if (stop.stop_requested()) return {};
    auto streams = client->net_streams();
    if (!streams) return std::unexpected(streams.error().message);
    // A stream that has to wait is tried again at the next poll.
    std::unordered_set<std::uint64_t> listed;
    for (const proto::NetStreamInfo& row : *streams) {
      listed.insert(row.stream_id);
      (void)intake->offer(row);
    }
    intake->keep_listed(listed);
    std::mutex pause;
    std::unique_lock lock(pause);
    std::condition_variable_any().wait_for(lock, stop, setup.poll, [] { return false; });
  }
}

void start_stream_dispatcher(const brain::ConsumerStart& start, daemon::RegistryHost& registry) {
  auto setup = std::make_shared<DispatcherSetup>();
  setup->broker_socket = start.broker_socket_name;
  setup->registry = &registry;
  // The broker names this node; the key file does when it did not.
  const std::string own = !start.node_id_hex.empty() ? start.node_id_hex : store::local_node_id_hex().value_or("");
  setup->own_node_hex = own;
  auto admission = std::make_shared<StreamAdmission>(own);
  setup->serve = std::make_shared<const ServeSetup>(
      ServeSetup{brain_stream_services(start.broker_socket_name, admission),
                 [admission](std::string_view peer) { return admission->admits(peer); },
                 [admission] { return admission->refusal_note(); }});
  const bool started = platform::start_detached_thread([setup] {
    setup->paths = BrainPaths::of_data_home();
    auto ran = dispatch_incoming_streams(*setup, std::stop_token{});
    if (!ran) daemon::write_stderr_line(fmt::format("DISPATCH_LOOP_FAIL: {}", ran.error()));
  });
  if (!started) daemon::write_stderr_line("DISPATCH_LOOP_FAIL: the dispatcher thread could not be started");
}

}  // namespace kyt::brain
