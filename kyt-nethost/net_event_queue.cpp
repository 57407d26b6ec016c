#include "kyt-nethost/net_event_queue.h"

#include <pthread.h>

#include <system_error>
#include <thread>

#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/net_stream_frame.h"

namespace kyt::daemon {

namespace {

// The frame body of `e`, written over `out`. Data events are the bulk of
// the traffic: their body is written in one piece rather than through an
// envelope's value tree, into the room the last one left.
void write_net_event_body(std::string& out, const NetEvent& e) {
  switch (e.kind) {
    case NetEvent::Kind::Data:
      return proto::write_net_stream_data_body(out, e.stream_id, e.seq, *e.data);
    case NetEvent::Kind::Eof:
      out = proto::record_envelope("net-stream-eof", proto::NetStreamEof{e.stream_id, e.seq, e.error}).serialize();
      return;
    case NetEvent::Kind::Incoming:
      out = proto::record_envelope("net-stream-incoming", e.incoming).serialize();
      return;
    case NetEvent::Kind::Presence:
      break;
  }
  out = proto::record_envelope("net-presence-event", e.presence).serialize();
}

}  // namespace

NetEventQueue::NetEventQueue(ConnWriterPtr writer, std::size_t bound)
    : writer_(std::move(writer)), core_(std::make_shared<Core>()) {
  core_->bound = bound;
  try {
    std::thread(run, core_, writer_).detach();
  } catch (const std::system_error&) {
    // No thread to spare: nothing queued here would ever be written.
    core_->dead = true;
    started_ = false;
  }
}

NetEventQueue::~NetEventQueue() {
  std::lock_guard lock(core_->mu);
  core_->stop = true;
  core_->items.clear();
  core_->work.notify_all();
  core_->room.notify_all();
}

void NetEventQueue::push(NetEvent event) {
  std::lock_guard lock(core_->mu);
  if (core_->dead) return;
  core_->items.push_back(std::move(event));
  core_->work.notify_one();
}

void NetEventQueue::push_to_flush(NetEvent event) {
  std::lock_guard lock(core_->mu);
  if (core_->dead) return;
  core_->items.push_back(std::move(event));
}

void NetEventQueue::flush_here(std::size_t at_most) {
  std::unique_lock lock(core_->mu);
  if (core_->writing || core_->stop || core_->dead || core_->items.empty() || core_->items.size() > at_most) {
    // The busy writer goes on with what was queued; an idle writer thread
    // is woken for it.
    if (!core_->items.empty()) core_->work.notify_one();
    return;
  }
  core_->writing = true;
  while (!core_->stop && !core_->items.empty()) {
    // Written here only while the client keeps up: a frame that would wait
    // for room is left to the writer thread, so this caller never waits
    // on a slow client.
    // Encoded with the lock released: the stream's reader goes on
    // queueing meanwhile.
    NetEvent front = core_->items.front();
    lock.unlock();
    write_net_event_body(core_->body, front);
    const auto wrote = writer_->send_body_if_room(core_->body);
    front = {};  // the chunk goes back to its pool before the lock is taken again
    lock.lock();
    if (wrote == ConnWriter::Gated::Skipped) break;
    if (wrote == ConnWriter::Gated::Failed) return mark_dead(*core_);
    if (!core_->items.empty()) core_->items.pop_front();
    core_->room.notify_all();
  }
  core_->writing = false;
  if (!core_->items.empty()) core_->work.notify_one();  // the thread takes what is left
}

bool NetEventQueue::try_push(NetEvent event) {
  std::lock_guard lock(core_->mu);
  if (core_->dead || core_->items.size() >= core_->bound) return false;
  core_->items.push_back(std::move(event));
  core_->work.notify_one();
  return true;
}

bool NetEventQueue::wait_room(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(core_->mu);
  return core_->room.wait_until(lock, until,
                              [&] { return core_->dead || core_->stop || core_->items.size() < core_->bound; });
}

bool NetEventQueue::alive() const {
  std::lock_guard lock(core_->mu);
  return !core_->dead;
}

bool NetEventQueue::write_front(Core& core, ConnWriter& writer, std::unique_lock<std::mutex>& lock) {
  NetEvent event = std::move(core.items.front());
  core.items.pop_front();
  core.room.notify_all();
  lock.unlock();
  write_net_event_body(core.body, event);
  const bool written = writer.send_body(core.body);
  event = {};  // the chunk goes back to its pool before the lock is taken again
  lock.lock();
  if (written) return true;
  mark_dead(core);
  return false;
}

void NetEventQueue::mark_dead(Core& core) {
  // The client is gone: what it would have read is dropped, and nobody
  // waits for room any more.
  core.dead = true;
  core.writing = false;
  core.items.clear();
  core.work.notify_all();
  core.room.notify_all();
}

void NetEventQueue::run(std::shared_ptr<Core> core, ConnWriterPtr writer) {
  ::pthread_setname_np(::pthread_self(), "kyt-net-events");
  std::unique_lock lock(core->mu);
  for (;;) {
    core->work.wait(lock, [&] { return core->stop || (!core->items.empty() && !core->writing); });
    if (core->stop) return;
    core->writing = true;
    while (!core->stop && !core->items.empty()) {
      if (!write_front(*core, *writer, lock)) return;
    }
    core->writing = false;
  }
}

}  // namespace kyt::daemon
