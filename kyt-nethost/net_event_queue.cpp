#include "kyt-nethost/net_event_queue.h"

#include <pthread.h>

#include <thread>

#include "kyt-proto/ipc_frame.h"
#include "kyt-proto/net_stream_frame.h"

namespace kyt::daemon {

NetEventQueue::NetEventQueue(ConnWriterPtr writer, std::size_t bound)
    : writer_(std::move(writer)), core_(std::make_shared<Core>()) {
  core_->bound = bound;
  std::thread(run, core_, writer_).detach();
}

NetEventQueue::~NetEventQueue() {
  std::lock_guard lock(core_->mu);
  core_->stop = true;
  core_->items.clear();
  core_->cv.notify_all();
}

void NetEventQueue::push(NetEvent event) {
  std::lock_guard lock(core_->mu);
  if (core_->dead) return;
  core_->items.push_back(std::move(event));
  core_->cv.notify_all();
}

bool NetEventQueue::try_push(NetEvent event) {
  std::lock_guard lock(core_->mu);
  if (core_->dead || core_->items.size() >= core_->bound) return false;
  core_->items.push_back(std::move(event));
  core_->cv.notify_all();
  return true;
}

bool NetEventQueue::wait_room(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(core_->mu);
  return core_->cv.wait_until(lock, until,
                              [&] { return core_->dead || core_->stop || core_->items.size() < core_->bound; });
}

bool NetEventQueue::alive() const {
  std::lock_guard lock(core_->mu);
  return !core_->dead;
}

namespace {

proto::Envelope encode(const NetEvent& e) {
  switch (e.kind) {
    case NetEvent::Kind::Data:
      return proto::net_stream_data_envelope(e.stream_id, e.seq, *e.data);
    case NetEvent::Kind::Eof:
      return proto::record_envelope("net-stream-eof", proto::NetStreamEof{e.stream_id, e.seq});
    case NetEvent::Kind::Incoming:
      return proto::record_envelope("net-stream-incoming", e.incoming);
    case NetEvent::Kind::Presence:
      break;
  }
  return proto::record_envelope("net-presence-event", e.presence);
}

}  // namespace

void NetEventQueue::run(std::shared_ptr<Core> core, ConnWriterPtr writer) {
  ::pthread_setname_np(::pthread_self(), "kyt-net-events");
  std::unique_lock lock(core->mu);
  for (;;) {
    core->cv.wait(lock, [&] { return core->stop || !core->items.empty(); });
    if (core->stop) return;
    NetEvent event = std::move(core->items.front());
    core->items.pop_front();
    core->cv.notify_all();
    lock.unlock();
    // Data events are the bulk of the traffic: their frame body is written
    // in one piece rather than through an envelope's value tree.
    const bool written = event.kind == NetEvent::Kind::Data
                             ? writer->send_body(proto::net_stream_data_body(event.stream_id, event.seq, *event.data))
                             : writer->send(encode(event));
    lock.lock();
    if (!written) {
      // The client is gone: what it would have read is dropped, and nobody
      // waits for room any more.
      core->dead = true;
      core->items.clear();
      core->cv.notify_all();
      return;
    }
  }
}

}  // namespace kyt::daemon
