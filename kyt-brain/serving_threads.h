#pragma once
// The threads that serve peer-opened streams, kept from stream to stream
// with a broker connection each: a stream handed to an idle kept thread
// starts at once on a connection already made, instead of paying for a
// thread and a connection of its own.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "kyt-ipc/broker_client.h"

namespace kyt::brain {

// Kept serving threads at most; streams beyond them get a thread of their own.
inline constexpr std::size_t kKeptServingThreads = 4;
// A kept thread with no stream for this long ends, closing its connection.
inline constexpr std::chrono::milliseconds kServingThreadIdleEnd{60000};
// Streams one kept connection serves before it is replaced by a new one.
inline constexpr std::size_t kStreamsPerServingConnection = 256;

// The broker connection a serving thread serves its streams on, kept for
// the next stream when the last one left it fit to serve another.
class ServingConnection {
 public:
  using Connect = std::function<daemon::BrokerResult<daemon::BrokerClient>()>;

  // Connections come from `connect` (a reader client); each serves at most
  // `max_streams` streams; a kept one must answer a "net-status" within
  // `probe_bound` before it serves again.
  ServingConnection(Connect connect, std::size_t max_streams, std::chrono::milliseconds probe_bound);

  // The connection for the next stream: the kept one when it served fewer
  // than its share of streams and answered the round trip (a broker that
  // went away, or restarted, does not), else a new one; the connect error
  // when none could be made.
  daemon::BrokerResult<daemon::BrokerClient*> take();
  // The stream is done with the connection: kept for the next one when
  // `reusable`, else closed.
  void release(bool reusable);

 private:
  // True when the kept connection still answers: its reply comes after
  // whatever the last stream left queued, which is skipped.
  bool answers();

  Connect connect_;
  std::size_t max_streams_;
  std::chrono::milliseconds probe_bound_;
  std::optional<daemon::BrokerClient> client_;
  std::size_t served_ = 0;  // streams taken on client_
};

// Serves one stream on the connection it is given.
using ServingJob = std::function<void(ServingConnection& connection)>;

// Up to `max_threads` kept threads, started on demand and ending when idle.
// Safe to use from several threads; the threads hold the shared state, so
// they may outlive their owner.
class ServingThreads {
 public:
  struct Setup {
    std::size_t max_threads = kKeptServingThreads;
    std::chrono::milliseconds idle_end = kServingThreadIdleEnd;
    std::size_t streams_per_connection = kStreamsPerServingConnection;
    std::chrono::milliseconds probe_bound{5000};
    ServingConnection::Connect connect;
    // Starts a detached thread; false when the system refused one.
    std::function<bool(std::function<void()> body)> start_thread;
    // Called each time a kept thread waits for its next job (tests).
    std::function<void()> went_idle;
  };
  enum class Handed {
    Taken,    // an idle kept thread, or a new one, runs the job
    Busy,     // every kept thread is busy: the caller serves it elsewhere
    Refused,  // a new kept thread could not be started
  };

  explicit ServingThreads(Setup setup);
  // Lets idle threads end at once and takes no more jobs.
  ~ServingThreads();
  ServingThreads(const ServingThreads&) = delete;
  ServingThreads& operator=(const ServingThreads&) = delete;

  // Gives `job` to a kept thread; where it went (the job did not run
  // unless Taken).
  Handed hand(ServingJob job);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace kyt::brain
