/*
 * Runs one table of raw first lines through the text overload of classify_first_line, which parses
 * the line and hands the value to the other overload, so both are covered. Rows that match several
 * shapes fix the order of the tests, and rows one key short of a shape must end in Unknown.
 */
#include "kyt-wire/stream_route.h"

#include <gtest/gtest.h>

#include <string>

namespace kyt::wire {
namespace {

TEST(ClassifyFirstLine, RoutingTable) {
  // The row with subnet, instance, target and op_id expects WanMessage, as that pair is tested
  // first. Near the end, a trailing carriage return is accepted because JSON counts it as white
  // space, while a leading UTF-8 byte order mark makes the parse fail.
  const struct {
    std::string line;
    StreamRoute route;
  } cases[] = {
      {R"({"target":"a","op_id":"b"})", StreamRoute::WanMessage},
      {R"({"kind":7,"target":"a","op_id":"b"})", StreamRoute::WanMessage},
      {R"({"kind":null,"target":1,"op_id":[]})", StreamRoute::WanMessage},
      {R"({"target":"a"})", StreamRoute::Unknown},
      {R"({"subnet":"x","instance":{}})", StreamRoute::RegistryFeed},
      {R"({"subnet":"x","node":"n","label":"l"})", StreamRoute::RegistryFeed},
      {R"({"subnet":"x","node":"n"})", StreamRoute::Unknown},
      {R"({"subnet":"x","instance":1,"target":"a","op_id":"b"})", StreamRoute::WanMessage},
      {R"({"kind":"row"})", StreamRoute::NotifFeed},
      {R"({"kind":"push"})", StreamRoute::Transfer},
      {R"({"kind":"fetch","endpoint":""})", StreamRoute::Transfer},
      {R"({"kind":"query"})", StreamRoute::Release},
      {R"({"kind":"status_query"})", StreamRoute::Release},
      {R"({"kind":"request","sync_id":"s","session_id":1})", StreamRoute::Sync},
      {R"({"kind":"request","session_id":"x"})", StreamRoute::Attach},
      {R"({"kind":"request","endpoint":"a","event":"wake"})", StreamRoute::Rest},
      {R"({"kind":"request","endpoint":"a"})", StreamRoute::Unknown},
      {R"({"kind":"request","owner":"o","shell_ref":"s"})", StreamRoute::ShellLink},
      {R"({"kind":"request","owner":"o"})", StreamRoute::Unknown},
      {R"({"kind":"request","serve_probe":"s"})", StreamRoute::ServeProbe},
      {R"({"kind":"request"})", StreamRoute::Unknown},
      // A text kind never falls back to the untagged feeds.
      {R"({"kind":"chunk","target":"a","op_id":"b"})", StreamRoute::Unknown},
      {R"({"kind":"Row"})", StreamRoute::Unknown},
      // Arrays and scalars have no keys.
      {R"(["request",1,2])", StreamRoute::Unknown},
      {R"("row")", StreamRoute::Unknown},
      // Not one JSON value.
      {"", StreamRoute::Unknown},
      {"not json", StreamRoute::Unknown},
      {R"({"kind":"row"} {})", StreamRoute::Unknown},
      {R"({"kind":"row")", StreamRoute::Unknown},
      {"{\"kind\":\"row\"}\r", StreamRoute::NotifFeed},
      {"\xef\xbb\xbf{\"kind\":\"row\"}", StreamRoute::Unknown},
  };
  // The casts to int make a failure print both routes as numbers in enum order, for example 0 for
  // Sync and 3 for WanMessage.
  for (const auto& c : cases)
    EXPECT_EQ(static_cast<int>(classify_first_line(std::string_view(c.line))), static_cast<int>(c.route)) << c.line;
}

}  // namespace
}  // namespace kyt::wire
