#pragma once
// Test helpers for the hubs' sockets: raw requests, replies as text, and
// whether the hub stayed quiet or closed the connection.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "kyt-ipc/socket_addr.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/json_writer.h"
#include "kyt-proto/ipc_frame.h"
#include "test-support/eventually.h"

namespace kyt::daemon::hub_test {

inline void wait_for_socket(const SocketAddr& addr) {
  kyt::testing::eventually([&] { return addr.connect().has_value(); }, std::chrono::seconds(10));
}

inline platform::LocalStream client(const SocketAddr& addr) {
  auto conn = addr.connect_ipc();
  EXPECT_TRUE(conn) << conn.error().message;
  return std::move(*conn);
}

// Sends `kind` with the JSON text `payload`.
inline void send(platform::LocalStream& conn, std::string_view kind, std::string_view payload) {
  auto value = json::parse(payload);
  ASSERT_TRUE(value) << payload;
  ASSERT_TRUE(proto::write_ipc_frame(conn, proto::Envelope::make(std::string(kind), std::move(*value))));
}

// The next reply as "<kind> <payload>", or "<closed>" when the hub closed
// the connection.
inline std::string read_text(platform::LocalStream& conn) {
  conn.set_read_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
  auto frame = proto::read_ipc_frame(conn);
  if (!frame) return frame.error().kind == proto::IpcErrc::TimedOut ? "<timed out>" : "<closed>";
  return frame->kind + " " + json::to_string(frame->payload);
}

// True when nothing arrives within a short wait and the connection stays open.
inline bool quiet(platform::LocalStream& conn) {
  conn.set_read_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(300));
  auto frame = proto::read_ipc_frame(conn);
  return !frame && frame.error().kind == proto::IpcErrc::TimedOut;
}

}  // namespace kyt::daemon::hub_test
