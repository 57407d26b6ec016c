#pragma once
// Helpers of the wire record tests: decode one line as the reader does.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kyt-json/json_codec.h"
#include "kyt-json/ndjson.h"

namespace kyt::wire::testing {

// The decode error of one line without its position, or "ok".
template <class T>
std::string line_error(std::string_view line) {
  auto r = json::from_str<T>(line);
  return r ? "ok" : r.error().message;
}

// The record of one line; a failure is a test failure.
template <class T>
T decode(std::string_view line) {
  auto r = json::from_str<T>(line);
  EXPECT_TRUE(r) << line << ": " << (r ? "" : r.error().to_string());
  return r ? *r : T{};
}

struct ErrorCase {
  std::string line;
  std::string error;
};

template <class T>
void expect_errors(std::initializer_list<ErrorCase> cases) {
  for (const ErrorCase& c : cases) EXPECT_EQ(line_error<T>(c.line), c.error) << c.line;
}

}  // namespace kyt::wire::testing
