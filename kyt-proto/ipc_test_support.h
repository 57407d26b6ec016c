#pragma once
// Helpers of the IPC record tests: read a record from JSON text the way a
// payload reaches its reader (parsed first, then decoded).
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_codec.h"

namespace kyt::proto::ipc_test {

// The payload value of `text`; fails the test when it is not JSON.
inline json::Value payload(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << "not JSON: " << text;
  return v ? std::move(*v) : json::Value();
}

// The record read from `text`; fails the test when it does not read.
template <class T>
T read_ok(std::string_view text) {
  auto r = json::from_value<T>(payload(text));
  EXPECT_TRUE(r) << text << " -> " << (r ? "" : r.error().message);
  return r ? std::move(*r) : T{};
}

// The decode error's text for `text`, or "(read)" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_value<T>(payload(text));
  return r ? std::string("(read)") : r.error().message;
}

struct BadCase {
  std::string_view json;
  std::string_view error;
};

// Checks every case's exact error text.
template <class T>
void expect_errors(const std::vector<BadCase>& cases) {
  for (const BadCase& c : cases) EXPECT_EQ(read_error<T>(c.json), c.error) << "payload: " << c.json;
}

// The compact text `record` is written as.
template <class T>
std::string written(const T& record) {
  return json::to_string(json::to_value(record));
}

}  // namespace kyt::proto::ipc_test
