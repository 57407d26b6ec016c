#include "kyt-daemon/daemon_main.h"

#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "kyt-broker/broker_state.h"
#include "kyt-broker/digest_hub.h"
#include "kyt-broker/drive_hub.h"
#include "kyt-broker/pairing_service_quic.h"
#include "kyt-broker/seed_map.h"
#include "kyt-broker/seed_server.h"
#include "kyt-broker/tunnel_hub.h"
#include "kyt-context/context_store.h"
#include "kyt-daemon/brain_supervisor.h"
#include "kyt-daemon/membership_net.h"
#include "kyt-daemon/socket_keeper.h"
#include "kyt-daemon/stale_index_locks.h"
#include "kyt-delivery/digest_compute.h"
#include "kyt-identity/attachment_store.h"
#include "kyt-identity/node_key_file.h"
#include "kyt-ipc/conn_gate.h"
#include "kyt-ipc/daemon_instance.h"
#include "kyt-ipc/daemon_launch.h"
#include "kyt-ipc/daemon_probe.h"
#include "kyt-ipc/hub_common.h"
#include "kyt-ipc/pump_heartbeat.h"
#include "kyt-ipc/stderr_line.h"
#include "kyt-ipc/thread_roster.h"
#include "kyt-nethost/net_host_quic.h"
#include "kyt-pairing/ceremony_clock.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/child_reaper.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/de_elevation.h"
#include "kyt-platform/listener_renewal.h"
#include "kyt-platform/process_facts.h"
#include "kyt-platform/runtime_dir.h"
#include "kyt-proto/ipc_socket_names.h"
#include "kyt-store/daemon_settings.h"
#include "kyt-store/data_home_paths.h"
#include "kyt-store/hosted_at_stop.h"
#include "kyt-store/hosted_now.h"

namespace kyt::daemon {

namespace fs = std::filesystem;

namespace {

using proto::IpcErrc;
using proto::IpcError;

IpcError other(std::string text) { return IpcError{IpcErrc::Io, std::move(text), 0}; }

constexpr std::chrono::seconds kStaleLockAge{60};
constexpr std::chrono::milliseconds kLockRetryGap{25};

[[noreturn]] void thread_start_failed() {
  write_stderr_line("failed to spawn thread");
  std::abort();
}

void sweep_seed_repository(const fs::path& home) {
  for (const fs::path& removed : clear_stale_git_locks(context::seed_git_dir(home / "tracked"), kStaleLockAge)) {
    write_stderr_line(fmt::format("STALE_LOCK_SWEPT:{}", removed.string()));
  }
}

// Rewrites identity/attachment.json with the settings' start-up detached
// subnets and names each of them.
void reset_attachments(const fs::path& home) {
  const store::DaemonConfig config = store::load_daemon_config_from(home / "daemon.json");
  const store::AttachmentStore attachments = store::AttachmentStore::from_names(config.detached_subnets);
  if (auto saved = attachments.save_to(home / "identity" / "attachment.json"); !saved) {
    write_stderr_line(
        fmt::format("ATTACHMENT_RESET_FAIL: {} — serving with all subnets attached", saved.error().message()));
  }
  for (const std::string& name : attachments.detached) {
    write_stderr_line(fmt::format("SUBNET_DETACHED:{} (startup default — run: kyt subnet attach {})", name, name));
  }
}

}  // namespace

fs::path daemon_pid_path() {
  auto home = platform::data_home();
  return home ? daemon_pid_file(*home) : fs::path("daemon.pid");
}

proto::IpcResult<platform::FileLock> acquire_instance_lock_at(const fs::path& path, std::chrono::milliseconds wait,
                                                              const std::function<bool()>& holder_serves,
                                                              const std::function<bool()>& stop_came) {
  std::chrono::milliseconds waited{0};
  while (true) {
    auto lock = platform::FileLock::try_acquire(path);
    if (!lock) return std::unexpected(IpcError::from_platform(lock.error()));
    if (*lock) {
      // A holder stopped while this daemon waited must not be followed by it.
      if (stop_came && stop_came()) return std::unexpected(other(std::string(kStoppedWhileStarting)));
      return std::move(**lock);
    }
    // A serving holder is not on its way out: waiting for it would only let
    // this daemon take over after that one is stopped.
    if (holder_serves && holder_serves()) return std::unexpected(other("another daemon already serves this data home"));
    if (waited >= wait) {
      return std::unexpected(other(fmt::format(
          "another process holds this data home's lock ({}) and has not served; this daemon waited {} ms for it",
          path.string(), wait.count())));
    }
    std::this_thread::sleep_for(kLockRetryGap);
    waited += kLockRetryGap;
  }
}

proto::IpcResult<platform::FileLock> acquire_daemon_instance_lock(const std::function<bool()>& stop_came,
                                                                  std::chrono::milliseconds wait) {
  auto home = platform::data_home();
  if (!home) return std::unexpected(IpcError::from_platform(home.error()));
  if (auto made = platform::create_private_dir_all(*home); !made) {
    return std::unexpected(IpcError::from_platform(made.error()));
  }
  const fs::path path = platform::daemon_lock_path(*home);
  auto lock = acquire_instance_lock_at(path, wait, [] { return probe_daemon(); }, stop_came);
  if (!lock) return lock;
  // Who holds the data home, for the commands that cannot reach its sockets.
  if (auto recorded = record_instance_holder(path); !recorded) return std::unexpected(recorded.error());
  // Where this daemon's sockets go, for the commands of this data home whose
  // environment names another runtime folder.
  auto own = platform::ensure_own_runtime_dir();
  if (!own) return std::unexpected(IpcError::from_platform(own.error()));
  if (auto recorded = platform::record_runtime_dir(*home, *own); !recorded) {
    return std::unexpected(IpcError::from_platform(recorded.error()));
  }
  return lock;
}

NetBinder default_net_binder() {
  return [](const proto::SigningKey& key, bool relay_disabled) -> std::expected<std::shared_ptr<NetHost>, DaemonError> {
    NetHostOptions options;
    options.relay = relay_disabled ? net::RelaySetting::disabled() : net::RelaySetting::default_relays();
    options.bind_mode = net::BindMode::default_mode();
    options.env.ports_file = net::default_ports_file();
    options.seed_source = cached_subnet_seed_source(store::subnet_json_path());
    options.removal_mark = cached_roster_removal_mark(store::roster_path());
    options.level_peers = cached_roster_level_peers(store::roster_path(), store::peer_addrs_path(),
                                                    proto::key_to_hex(key.verifying_key().bytes()));
    attach_membership(options);
    // The hooks go in before any peer can be proved.
    options.membership_hooks =
        pairing::build_membership_hooks(proto::key_to_hex(key.verifying_key().bytes()),
                                        pairing::default_membership_paths(), [] { return pairing::ceremony_clock_secs(); });
    const NetHostOptions bound_with = options;
    auto host = run_broker_net(key, std::move(options));
    if (!host) return std::unexpected(std::move(host.error().message));
    // The meet host keeps this node findable by joiners of its subnets for
    // as long as the endpoint lives.
    start_meet_host(**host, {bound_with.relay, bound_with.bind_mode, bound_with.no_local_discovery, {}, {}});
    return std::shared_ptr<NetHost>(std::move(*host));
  };
}

std::shared_ptr<NetHost> bind_net_or_netless(const NetBinder& bind) {
  auto key = store::load_node_key();
  if (!key) return nullptr;
  if (!bind) {
    write_stderr_line("NET_BIND_FAIL: no network host in this build — broker runs net-less");
    return nullptr;
  }
  const store::DaemonConfig config = store::load_daemon_config();
  auto host = bind(*key, config.relay_disabled);
  if (!host) {
    write_stderr_line(fmt::format("NET_BIND_FAIL: {} — broker runs net-less", host.error().message()));
    return nullptr;
  }
  return std::move(*host);
}

void retry_net_bind(const NetBinder& bind, const std::function<bool(std::shared_ptr<NetHost>)>& hand_over,
                    const std::function<void(std::chrono::seconds)>& sleep) {
  std::chrono::seconds delay{1};
  std::shared_ptr<NetHost> host;
  while (true) {
    sleep(delay);
    host = bind_net_or_netless(bind);
    if (host) break;
    delay = std::min(delay, std::chrono::seconds(15)) * 2;
    write_stderr_line(fmt::format("NET_BIND_RETRY: net still unavailable, retrying in {}s", delay.count()));
  }
  if (hand_over(std::move(host))) {
    write_stderr_line("NET_ATTACHED: net endpoint bound on retry — brain starts the consumers");
  }
}

namespace {

// The brains and hosted programs the stop killed, so the shutdown can wait
// for them to end.
class KilledChildren {
 public:
  void add(const std::vector<std::uint32_t>& pids) {
    std::lock_guard lock(mutex_);
    pids_.insert(pids.begin(), pids.end());
  }
  // Waits until none of them is alive, or `wait` has passed.
  void wait_gone(std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::set<std::uint32_t> left;
    {
      std::lock_guard lock(mutex_);
      left = pids_;
    }
    while (true) {
      std::erase_if(left, [](std::uint32_t pid) { return !platform::pid_alive(pid); });
      if (left.empty() || std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(kLockRetryGap);
    }
  }

 private:
  std::mutex mutex_;
  std::set<std::uint32_t> pids_;
};

// Listens on the hub socket `name` at once and hands the roster a body that
// serves it with `serve`. The hubs thus take connections before the seed
// socket answers, so a command that has just started the daemon reaches the
// hub it calls next. A hub that cannot listen is left out, and the daemon
// runs without it.
void add_listening_hub(DaemonRoster& roster, DaemonService service, const std::string& name, ConnServe serve) {
  auto listener = SocketAddr(name).listen();
  if (!listener) return;
  auto held = std::make_shared<platform::LocalListener>(std::move(*listener));
  roster.add(service, [held, name, serve = std::move(serve)] {
    (void)serve_hub_listener(std::move(*held), name, serve);
  });
}

}  // namespace

proto::IpcResult<void> serve_unless_stopped(const std::function<bool()>& stop_came,
                                            const std::function<proto::IpcResult<void>()>& serve) {
  if (stop_came && stop_came()) return std::unexpected(other(std::string(kStoppedWhileStarting)));
  return serve();
}

proto::IpcResult<void> run_daemon(platform::FileLock instance_lock, const DaemonRunHooks& hooks) {
  const platform::FileLock held = std::move(instance_lock);
  auto resolved = platform::data_home();
  if (!resolved) return std::unexpected(IpcError::from_platform(resolved.error()));

  // 1. A daemon run through a user's sudo has dropped to them at the
  // program's entry: one that is root here is a root login's or root's own
  // sudo's, and says which data home it serves as root.
  if (platform::is_elevated()) write_stderr_line(platform::elevated_daemon_serving_line(*resolved));
  // Orphans of what this daemon starts (a hosted shell's jobs once the
  // shell has ended, a program that left its session) stay below it, so the
  // stop ends them too.
  (void)platform::adopt_orphans();
  if (auto made = platform::create_private_dir_all(*resolved); !made) {
    return std::unexpected(IpcError::from_platform(made.error()));
  }
  // A data home made by an older build or by hand may be open to others.
  (void)platform::tighten_owned_dir(*resolved);
  const fs::path home = *resolved;

  // 2-3. Stale git locks, start-up attachments.
  auto seeds = std::make_shared<SeedMap>();
  sweep_seed_repository(home);
  reset_attachments(home);

  // The peer pump's heartbeat of a previous run is not this run's: status
  // would take it for a tick of this one.
  if (std::error_code ec; !fs::remove(pump_heartbeat_path(), ec) && ec) {
    write_stderr_line(fmt::format("PUMP_HEARTBEAT_RESET_FAIL: {}: {}", pump_heartbeat_path().string(), ec.message()));
  }

  // 4. Node key and network.
  const NetBinder binder = default_net_binder();
  std::shared_ptr<NetHost> net;
  if (auto key = store::load_node_key(); !key) {
    write_stderr_line("NODE_KEY_FAIL: " + store::node_key_unavailable_text(key.error()));
  } else {
    net = bind_net_or_netless(binder);
  }

  // 5. Broker socket and journal.
  const proto::SocketNames names = proto::socket_names_for(home);
  std::shared_ptr<BrokerState> broker;
  if (auto started = start_broker(names.broker, home / "daemon-effects.log", net, kBrokerRingCapacity); !started) {
    write_stderr_line(fmt::format("BROKER_BIND_FAIL: {}", started.error().message()));
  } else {
    broker = std::move(*started);
    broker->pairing = std::make_shared<QuicPairingService>();
    // What it hosts, for the commands that cannot reach its socket; a
    // record of an earlier run is not this one's. A daemon killed outright
    // noted nothing at its stop: the sessions its record still names were
    // cut short with it, and come back as a stop's do.
    if (auto cut_short = store::recorded_hosted_now(store::hosted_now_path()); !cut_short.empty()) {
      if (auto added = store::add_hosted_at_stop(store::hosted_at_stop_path(), cut_short); !added)
        write_stderr_line(fmt::format("HOSTED_AT_STOP_FAIL: {}", added.error().message()));
    }
    const std::lock_guard sessions_lock(broker->sessions->mutex);
    broker->sessions->record = store::hosted_now_path();
    note_hosted_sessions(*broker->sessions);
  }

  // 6-9. Service threads.
  DaemonRoster roster;
  if (broker) roster.add(DaemonService::BrokerAcceptLoop, [broker] { broker_accept_loop(broker); });
  auto digest = std::make_shared<DigestHub>([](std::string_view id, const proto::DigestOverride& over) {
    return compute_digest(id, over, write_stderr_line);
  });
  add_listening_hub(roster, DaemonService::DigestHub, names.digest,
                    hub_conn_server(std::move(digest), serve_digest_conn));
  add_listening_hub(roster, DaemonService::DriveHub, names.drive,
                    hub_conn_server(std::make_shared<DriveHub>(), serve_drive_conn));
  if (broker) {
    // The tunnel hub reaches the network host through the broker, which may
    // attach one later on a bind retry.
    add_listening_hub(roster, DaemonService::TunnelHub, names.tunnel,
                      hub_conn_server(std::make_shared<TunnelHub>([broker] { return broker->net_host(); }),
                                      serve_tunnel_conn));
  }
  for (const ServiceStart& s : roster.start(DaemonStartFacts{broker != nullptr, false})) {
    if (!s.started) thread_start_failed();
  }
  // A failed bind is tried again in the background; the broker takes the
  // host once one binds.
  if (broker && !net && store::load_node_key()) {
    std::thread([binder, broker] {
      retry_net_bind(
          binder, [broker](std::shared_ptr<NetHost> host) { return broker->attach_net_host(std::move(host)); },
          [](std::chrono::seconds d) { std::this_thread::sleep_for(d); });
    }).detach();
  }

  // 10-11. Brain reap group, stop flag, supervisor. A connection from a
  // supervised brain's process group is always let in, however many others
  // are open (each brain leads its own group; the kernel records the peer's
  // pid at connect).
  const std::shared_ptr<BrainReapJob> job = create_brain_reap_job();
  const ConnGate::Exempt brain_peer =
      peer_in_process_groups([job](pid_t group) { return job->groups().contains(static_cast<std::uint32_t>(group)); });
  if (broker) broker->gate->set_exempt(brain_peer);
  const StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  std::function<bool()> stalled;
  if (broker) stalled = [broker] { return broker->any_controller_stalled(); };
  SupervisorHandle supervisor = spawn_supervisor_thread(stop, job, std::move(stalled));
  supervisor.thread.detach();
  if (broker) broker->set_brain_restart_flag(supervisor.restart_request);

  // Stopping ends every brain and hosted program with all they started;
  // done as soon as "stopping" is answered, before the seed socket closes,
  // so a client that sees the daemon gone knows its children were ended.
  const auto killed = std::make_shared<KilledChildren>();
  // It runs on the thread that took the stop and again at shutdown. The
  // second waits for the first: a sweep stops each process before it kills
  // it, and a daemon that exited in between would leave stopped processes
  // behind, holding its sockets' locks, so no daemon could start again.
  const auto sweeping = std::make_shared<std::mutex>();
  // The hosted shells go too: a shell left running would start a daemon
  // again on its next call. The first sweep notes which endpoints' sessions
  // it ends, so the next start brings each of them back; joined to a note
  // no brain of this run took yet, whose sessions come back as well.
  const auto noted = std::make_shared<std::atomic<bool>>(false);
  const auto end_children = [stop, job, broker, killed, sweeping, noted, end_shells = hooks.end_shells] {
    const std::lock_guard one_at_a_time(*sweeping);
    stop->store(true);
    const std::set<std::uint32_t> brains = job->groups();
    killed->add({brains.begin(), brains.end()});
    job->terminate();
    if (broker && !noted->exchange(true)) {
      if (auto written = store::add_hosted_at_stop(store::hosted_at_stop_path(), broker->hosted_endpoints());
          !written) {
        write_stderr_line(fmt::format("HOSTED_AT_STOP_FAIL: {}", written.error().message()));
      }
    }
    if (broker) killed->add(broker->kill_all_sessions());
    if (end_shells) killed->add(end_shells());
    // Whatever else is still below the daemon: orphans it adopted, and
    // anything started while the stop went on.
    killed->add(platform::kill_own_descendants());
    // The peers learn at once that this node stops (their attaches to its
    // sessions reconnect, their sends to it fail), not by an idle time-out.
    if (broker) {
      if (const std::shared_ptr<NetHost> net_host = broker->net_host()) net_host->close_for_stop();
    }
  };

  // Where this daemon's sockets are, as the instance lock recorded it.
  const auto run_dir = platform::ensure_own_runtime_dir();

  // 12-13. Seed socket, then daemon.pid, then serve until "stop". A stop
  // that came while this daemon started ends it here; a stop after this
  // look finds it serving.
  // The seed socket stays open until the shutdown is over.
  std::shared_ptr<SeedServer> seed_server;
  const proto::IpcResult<void> served = serve_unless_stopped(hooks.stop_came, [&]() -> proto::IpcResult<void> {
    auto server = SeedServer::bind(SocketAddr(names.seed), seeds, end_children);
    if (!server) return std::unexpected(server.error());
    seed_server = std::move(*server);
    seed_server->gate().set_exempt(brain_peer);
    if (run_dir) {
      const std::shared_ptr<SeedServer> serving = seed_server;
      if (!start_socket_keeper(
              home, *run_dir, names.seed, [serving] { (void)serving->request_stop(); },
              [serving] { return serving->stop_requested(); })) {
        write_stderr_line("SOCKET_KEEPER_FAIL: a runtime folder removed under this daemon is not made again");
      }
    }
    (void)platform::replace_file(daemon_pid_file(home), std::to_string(::getpid()));
    return seed_server->serve();
  });

  // 14. Shutdown: the daemon is gone only once what it killed has ended,
  // and it leaves no socket (nor a socket's lock file) behind.
  end_children();
  killed->wait_gone(kChildrenEndWait);
  (void)platform::remove_own_socket_files();
  return served;
}

}  // namespace kyt::daemon
