#pragma once
// Steps shared by the end-to-end scenarios: joining a subnet with the
// member's current code (through its back-off), reading `subnet status`,
// pairing a whole cluster.
#include <chrono>
#include <string>
#include <thread>

#include <set>

#include "e2e/e2e_cluster.h"
#include "kyt-json/json_reader.h"
#include "test-support/eventually.h"
#include "test-support/send_lines.h"

namespace kyt::e2e {

inline bool is_code(const std::string& s) {
  return s.size() == 6 && s.find_first_not_of("0123456789") == std::string::npos;
}

// A code that is not `member`'s current one, nor the one either side of it.
inline std::string wrong_code(const Node& member, const std::string& subnet) {
  const std::string now = current_code(member, subnet);
  for (char d = '0'; d <= '9'; ++d) {
    std::string guess(6, d);
    if (guess != now) return guess;
  }
  return "123456";
}

// `kyt subnet join <subnet> --code <member's current code>` on `joiner`.
// Retried while the code turned over mid-ceremony or the member holds off
// after earlier failures (it says how long), up to a few times.
inline ProcessResult join(const Node& joiner, const Node& member, const std::string& subnet) {
  ProcessResult r;
  for (int attempt = 0; attempt < 6; ++attempt) {
    r = joiner.kyt({"subnet", "join", subnet, "--code", current_code(member, subnet)}, std::nullopt,
                   std::chrono::seconds(150));
    if (r.exited_with(0)) return r;
    const auto held = r.err.find("retry in ");
    if (r.err.find("JOIN_RATE_LIMITED:") != std::string::npos && held != std::string::npos) {
      std::this_thread::sleep_for(std::chrono::seconds(std::stoi(r.err.substr(held + 9)) + 1));
    } else if (r.err.find("JOIN_BUSY:") != std::string::npos || r.err.find("wrong code") != std::string::npos ||
               r.err.find("stream closed by peer") != std::string::npos) {
      // A member still finishing another ceremony may close the stream
      // before its busy answer is read: the same answer.
      std::this_thread::sleep_for(std::chrono::seconds(1));
    } else {
      return r;
    }
  }
  return r;
}

// The row of `label` in a `subnet status --nodes` text says online.
inline bool shows_online(const std::string& text, const std::string& label) {
  for (const auto& line : testing::lines_of(text))
    if (line.starts_with("  " + label + " ") && line.find(" online ") != std::string::npos) return true;
  return false;
}

// Node 0 creates `subnet`, every other node joins it; each then sees every
// other online. Empty, or what went wrong.
inline std::string pair_all(Cluster& c, const std::string& subnet = "lab") {
  auto created = c[0].kyt({"subnet", "create", subnet});
  if (!created.exited_with(0)) return "create: " + created.describe();
  for (std::size_t i = 1; i < c.size(); ++i) {
    auto r = join(c[i], c[0], subnet);
    if (!r.exited_with(0)) return c[i].name() + " join: " + r.describe();
  }
  for (std::size_t i = 0; i < c.size(); ++i) {
    std::string seen;
    const bool all = testing::eventually(
        [&] {
          seen = c[i].kyt({"subnet", "status", "--nodes"}).out;
          for (std::size_t j = 0; j < c.size(); ++j)
            if (j != i && !shows_online(seen, c[j].name())) return false;
          return true;
        },
        std::chrono::seconds(60));
    if (!all) return c[i].name() + " never saw every node online:\n" + seen;
  }
  return "";
}

// The registry rows `kyt --json endpoint list` shows on `node`, each as
// "<subnet> <id>@<node label> <status>", sorted.
inline std::set<std::string> registry_rows(const Node& node) {
  std::set<std::string> out;
  auto r = node.kyt({"--json", "endpoint", "list"});
  auto doc = json::parse(r.out);
  if (!doc || !doc->is_object()) return out;
  const json::Value* subnets = doc->find("subnets");
  if (!subnets || !subnets->is_array()) return out;
  const auto text = [](const json::Value& row, std::string_view key) {
    const json::Value* v = row.find(key);
    return v && v->is_string() ? v->as_string() : std::string("-");
  };
  for (const json::Value& subnet : subnets->as_array()) {
    const json::Value* rows = subnet.find("endpoints");
    if (!rows || !rows->is_array()) continue;
    for (const json::Value& row : rows->as_array())
      out.insert(text(subnet, "name") + " " + text(row, "id") + "@" + text(row, "node_label") + " " +
                 text(row, "status"));
  }
  return out;
}

// Whether `node`'s registry lists `id` on the node labelled `label`.
inline bool lists(const Node& node, const std::string& id, const std::string& label) {
  for (const auto& row : registry_rows(node))
    if (row.find(" " + id + "@" + label + " ") != std::string::npos) return true;
  return false;
}

// The line a listener prints for a message.
inline std::string event(const std::string& from, const std::string& body) {
  return "<EVENT type=\"msg\" from=\"" + from + "\">" + body + "</EVENT>\n";
}

// Whether a send to `to` (id@node) succeeded across the network
// (sent_wan_line).
inline bool sent_wan(const ProcessResult& r, const std::string& to) {
  return r.exited_with(0) && testing::sent_wan_line(r.err, to);
}

inline bool wait_listed(const Node& node, const std::string& id, const std::string& label) {
  return testing::eventually([&] { return lists(node, id, label); }, std::chrono::seconds(60));
}

}  // namespace kyt::e2e
