/*
 * Runs the short-lived endpoints at which a prober who knows a subnet's name and time step can
 * fetch this node's address. MeetHost's thread starts one MeetEndpointTask per served subnet in
 * each 30-second step and keeps the tasks of the step before, so two steps overlap. Each task has
 * its own thread, which derives the endpoint key from subnet and step, binds, and answers probers
 * one at a time. Stopping works through atomic flags looked at between short waits, and abort()
 * also closes the endpoint before joining the thread.
 */
#include "kyt-pairing/meet_endpoint.h"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "kyt-identity/attachment_store.h"
#include "kyt-identity/roster_store.h"
#include "kyt-identity/subnet_store.h"
#include "kyt-net/addr_ops.h"
#include "kyt-pairing/meet_rendezvous.h"
#include "kyt-pairing/pair_key_schedule.h"

namespace kyt::pairing {

using namespace std::chrono_literals;

namespace {

// The longest single nap or accept wait, and so roughly how late a stop flag is noticed while
// idle.
constexpr auto kTick = 250ms;

// Sleeps `d` in ticks; false when `stop` was set meanwhile.
bool sleep_unless(const std::atomic<bool>& stop, std::chrono::milliseconds d,
                  const std::function<bool()>& gone = {}) {
  const auto until = net::Clock::now() + d;
  // Also ends with false when `gone` reports true. The flags are tested before the time, so a stop
  // set during the last nap still gives false.
  while (!stop && !(gone && gone())) {
    const auto now = net::Clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(std::min<net::Clock::duration>(until - now, kTick));
  }
  return false;
}

// Serves one prober: reads its probe (at most 4096 bytes), answers with the
// snapshot, waits for its close.
std::expected<void, MeetError> serve_probe(net::Connection& conn, const std::string& answer,
                                           const MeetBindSettings& s) {
  // One deadline covers accepting the stream, reading and writing together, so a slow prober
  // cannot restart the allowance with each step.
  const auto deadline = net::Clock::now() + s.serve_bound;
  auto stream = conn.accept_stream(deadline);
  if (!stream) return std::unexpected(MeetError::protocol("accept_bi: " + stream.error().message()));
  std::array<std::uint8_t, 512> buf{};
  std::size_t total = 0;
  for (;;) {
    auto n = (*stream)->read(buf, deadline);
    if (!n) return std::unexpected(MeetError::protocol("read probe: " + n.error().message()));
    // Zero bytes mark the end of the prober's stream. The content is never looked at, only
    // counted, which is why each read may overwrite the buffer.
    if (*n == 0) break;
    total += *n;
    if (total > kMeetReadLimit) {
      return std::unexpected(MeetError::protocol(fmt::format("read probe: more than {} bytes", kMeetReadLimit)));
    }
  }
  // The answer is preceded by its length as four big-endian bytes: 300 bytes of text are announced
  // as 0, 0, 1, 44.
  std::vector<std::uint8_t> out(4 + answer.size());
  const auto n = static_cast<std::uint32_t>(answer.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::copy(answer.begin(), answer.end(), out.begin() + 4);
  // The end goes with the answer: a prober closes its connection as soon as
  // it has read the answer, and an end asked for after that would fail and
  // count a served probe as a serve error.
  if (auto w = (*stream)->write_last(std::move(out), deadline); !w) {
    return std::unexpected(MeetError::protocol("write addr: " + w.error().message()));
  }
  // A prober that never closes must not hold the endpoint for ever.
  (void)conn.wait_closed(net::Clock::now() + s.close_wait);
  return {};
}

}  // namespace

// Returns null when no thread can be created. The thread holds a plain pointer to the task, which
// stays valid because the destructor joins through abort().
std::shared_ptr<MeetEndpointTask> MeetEndpointTask::start(const MeetBindSettings& settings, std::string subnet,
                                                          std::uint64_t step, proto::PeerAddr snapshot,
                                                          std::function<bool()> still_served) {
  std::shared_ptr<MeetEndpointTask> task(new MeetEndpointTask());
  try {
    task->thread_ = std::thread([t = task.get(), settings, subnet = std::move(subnet), step,
                                 snapshot = std::move(snapshot), still_served = std::move(still_served)]() mutable {
      t->run(std::move(settings), std::move(subnet), step, std::move(snapshot), still_served);
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return task;
}

MeetEndpointTask::~MeetEndpointTask() { abort(); }

// The flag is set before the lock is taken, and run() stores its endpoint under the same lock
// before testing the flag. Whichever side comes second therefore closes the endpoint, even when
// abort() arrives during the bind. A repeated call finds nothing left to join, and a call from the
// task's own thread skips the join, which could never finish.
void MeetEndpointTask::abort() {
  stop_ = true;
  {
    std::lock_guard lock(mu_);
    if (endpoint_) endpoint_->close();
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void MeetEndpointTask::run(MeetBindSettings s, std::string subnet, std::uint64_t step, proto::PeerAddr snapshot,
                           const std::function<bool()>& still_served) {
  auto secret = rendezvous_secret(subnet, step);
  std::expected<std::shared_ptr<net::Endpoint>, net::EndpointError> bound = std::unexpected(net::EndpointError{});
  {
    const proto::SigningKey key = meet_endpoint_key(secret);
    proto::KeyBytes key_secret = key.secret_bytes();
    // The derived key is all that is needed from here on, so the secret is wiped before the bind,
    // which may take a while.
    sodium_memzero(secret.data(), secret.size());
    net::EndpointOptions o;
    o.relay = s.relay;
    o.alpns = {std::string(net::ALPN_PAIR_MEET)};
    // Only a pointer is handed over, so the key bytes must live until bind_endpoint() has
    // returned; they are wiped right after.
    o.secret_key = &key_secret;
    o.bind_mode = s.bind_mode;
    o.no_local_discovery = s.no_local_discovery;
    net::BindEnv env = s.env;
    env.transport.report_failed_handshakes = true;  // printed as serve errors
    bound = net::bind_endpoint(o, env);
    sodium_memzero(key_secret.data(), key_secret.size());
  }
  if (!bound) {
    s.log_line(fmt::format("PAIR_MEET_BIND_FAIL:{}: {}", subnet, bound.error().display()));
    return;
  }
  std::shared_ptr<net::Endpoint> ep = *bound;
  {
    std::lock_guard lock(mu_);
    endpoint_ = ep;
    if (stop_) ep->close();
  }
  s.log_line(fmt::format("PAIR_MEET_UP:{} step={} id={} addr={}", subnet, step, net::node_endpoint_id(*ep),
                         net::own_peer_addr(*ep).serialize()));
  // Serialized once: every prober of this endpoint gets the address as it was when the task
  // started.
  const std::string answer = snapshot.serialize();
  while (!stop_) {
    std::expected<void, MeetError> served;
    if (ep->closed()) {
      served = std::unexpected(MeetError::of(net::EndpointError::bind("meet endpoint closed")));
    } else if (auto failed = ep->take_failed_handshake()) {
      served = std::unexpected(MeetError::protocol("connecting: " + *failed));
    } else {
      // A short wait, so that the loop comes back to the stop flag and to failed handshakes even
      // when nobody connects.
      auto conn = ep->accept(net::Clock::now() + kTick);
      if (!conn) continue;
      // The node may have left the subnet since this endpoint was bound:
      // its address would lead the prober to a machine that refuses it.
      if (still_served && !still_served()) {
        conn->close(0, "");
        ep->close();
        return;
      }
      served = serve_probe(*conn, answer, s);
    }
    // After abort() has closed the endpoint, an error at this point is just the shutdown and is
    // not logged.
    if (stop_) return;
    if (served) {
      s.log_line(fmt::format("PAIR_MEET_ANSWERED:{} step={}", subnet, step));
    } else {
      s.log_line(fmt::format("PAIR_MEET_SERVE_ERR:{}: {}", subnet, served.error().display()));
      // The pause keeps a lasting error, such as a closed endpoint, from filling the log in a
      // tight loop.
      sleep_unless(stop_, s.error_pause);
    }
  }
}

// The stores are loaded anew on each call, so a change on disk counts from the next call on. Names
// come from the subnet store, pass through the attachment store, and lose those whose roster has a
// tombstone for this node.
std::vector<std::string> served_subnet_names(const std::filesystem::path& subnet_json,
                                             const std::filesystem::path& attachment_json,
                                             const std::filesystem::path& roster_json, std::string_view own_hex) {
  std::vector<std::string> names;
  for (const auto& r : store::SubnetStore::load_from(subnet_json).subnets) names.push_back(r.name);
  store::AttachmentStore::load_from(attachment_json).without_detached(names);
  // Without a roster path or an own id there is nothing to look up, and the tombstone filter is
  // skipped.
  if (!roster_json.empty() && !own_hex.empty()) {
    const store::RosterStore roster = store::RosterStore::load_from(roster_json);
    std::erase_if(names, [&](const std::string& n) { return roster.is_tombstoned(n, own_hex); });
  }
  return names;
}

std::shared_ptr<MeetHost> MeetHost::start(MeetBindSettings settings, MeetHostSources sources) {
  std::shared_ptr<MeetHost> host(new MeetHost());
  // The thread keeps the host alive until it ends (the node endpoint
  // closed, or stop), so a caller may drop its handle.
  try {
    host->thread_ = std::thread([h = host, settings = std::move(settings), sources = std::move(sources)]() mutable {
      h->run(std::move(settings), std::move(sources));
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return host;
}

MeetHost::~MeetHost() {
  stop_ = true;
  if (!thread_.joinable()) return;
  // The thread itself owns a reference, so the last one may be released on it; a thread cannot
  // join itself and is detached instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

// Returns after run() has ended and its endpoints are aborted, except when called on the host's
// own thread, where it only sets the flag.
void MeetHost::stop() {
  stop_ = true;
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void MeetHost::run(MeetBindSettings settings, MeetHostSources sources) {
  struct Serving {
    std::string subnet;
    std::shared_ptr<MeetEndpointTask> task;
  };
  std::vector<Serving> previous, current;
  // Aborts the endpoints, of either step, of subnets `served` lacks.
  const auto drop_unserved = [&](const std::vector<std::string>& served) {
    for (std::vector<Serving>* list : {&previous, &current}) {
      std::erase_if(*list, [&](const Serving& e) {
        if (std::ranges::find(served, e.subnet) != served.end()) return false;
        // Joins the endpoint's thread, so the entry is erased only once that thread has ended.
        e.task->abort();
        return true;
      });
    }
  };
  while (!stop_ && !sources.node_gone()) {
    const std::uint64_t t = sources.clock() / 30;
    current.clear();
    const std::vector<std::string> served = sources.served();
    drop_unserved(served);
    for (const std::string& subnet : served) {
      // Called on the endpoint's thread while the host calls the same source on its own, so
      // `served` must allow concurrent calls. It holds copies and does not depend on this loop's
      // variables.
      auto still_served = [of = sources.served, subnet] {
        const std::vector<std::string> names = of();
        return std::ranges::find(names, subnet) != names.end();
      };
      // A step whose endpoint found no thread (a task limit) goes unserved;
      // the next step tries again.
      auto task = MeetEndpointTask::start(settings, subnet, t, sources.own_address(), std::move(still_served));
      if (task) current.push_back({subnet, std::move(task)});
    }
    const std::uint64_t now = sources.clock();
    // At clock 100 the step is 3, the boundary 120 and the wait 20 s.
    const std::uint64_t boundary = (now / 30 + 1) * 30;
    // The minimum of one second also covers a clock near the top of its range, where the boundary
    // wraps around to a small number.
    const std::uint64_t wait = std::max<std::uint64_t>(1, boundary > now ? boundary - now : 0);
    // Waits for the boundary a second at a time, dropping on the way the
    // endpoints of subnets the node left.
    const auto until = net::Clock::now() + std::chrono::seconds(wait);
    bool go_on = true;
    while (go_on && net::Clock::now() < until) {
      const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(until - net::Clock::now());
      go_on = sleep_unless(stop_, std::min<std::chrono::milliseconds>(slice, 1s), sources.node_gone);
      if (go_on) drop_unserved(sources.served());
    }
    // The older step ends only now. Endpoints of step 3 (seconds 90 to 119) move to `previous` at
    // 120 and are aborted at 150, so a prober whose clock is somewhat behind still finds them.
    for (auto& e : previous) e.task->abort();
    previous = std::move(current);
    current = {};
    // Leaves only after the lists have been shifted, so the final loop reaches the newest
    // endpoints as well.
    if (!go_on) break;
  }
  for (auto& e : previous) e.task->abort();
}

}  // namespace kyt::pairing
