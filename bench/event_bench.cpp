// Event markup throughput: rendering and chunking 10,000 messages at the
// 400-byte line limit, and putting the parts together and parsing them back.
// items_per_second is events per second.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "kyt-proto/chunk.h"
#include "kyt-proto/event_markup.h"

namespace {

constexpr std::size_t kEvents = 10000;
constexpr std::size_t kLineLimit = 400;

// A mix of message sizes: most fit one line, some need a few parts, a few
// are long; bodies hold markup characters, line breaks and multi-byte text.
std::vector<std::pair<std::string, std::string>> make_messages() {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(kEvents);
  const std::string phrase = "build ok <3 & \"done\"\r\n\u65e5\u672c\u8a9e \u00e9t\u00e9 ";
  for (std::size_t i = 0; i < kEvents; ++i) {
    std::size_t repeats = i % 10 == 0 ? 120 : i % 3 == 0 ? 14 : 2;
    std::string body;
    for (std::size_t r = 0; r < repeats; ++r) body += phrase;
    out.emplace_back("agent-" + std::to_string(i % 97), std::move(body));
  }
  return out;
}

std::vector<std::string> render_and_chunk(const std::string& sender, const std::string& body) {
  return kyt::proto::chunk_event(kyt::proto::render_msg_event(sender, body), kLineLimit);
}

// Joins the parts of one event back into the event element.
std::string reassemble(const std::vector<std::string>& lines) {
  if (lines.size() == 1 && !lines[0].starts_with("<EVENT-PART")) return lines[0];
  constexpr std::string_view tail = "</EVENT-PART>";
  std::string event = "<EVENT";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::size_t gt = line.find('>');
    if (i == 0) {
      // `<EVENT-PART seq="1/n" id="xxxxxxxx" attrs>`: attributes follow the id.
      std::size_t id_end = line.find('"', line.find(" id=\"") + 5);
      event.append(line, id_end + 1, gt - id_end - 1);
      event += '>';
    }
    event.append(line, gt + 1, line.size() - gt - 1 - tail.size());
  }
  event += "</EVENT>";
  return event;
}

void BM_RenderAndChunk(benchmark::State& state) {
  const auto messages = make_messages();
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const auto& [sender, body] : messages) lines += render_and_chunk(sender, body).size();
    benchmark::DoNotOptimize(lines);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_RenderAndChunk)->Unit(benchmark::kMillisecond);

void BM_ReassembleAndParse(benchmark::State& state) {
  std::vector<std::vector<std::string>> chunked;
  for (const auto& [sender, body] : make_messages())
    chunked.push_back(render_and_chunk(sender, body));
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& lines : chunked) {
      auto event = kyt::proto::parse_event(reassemble(lines));
      if (!event) state.SkipWithError("an event did not parse back");
      bytes += event ? event->body.size() : 0;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_ReassembleAndParse)->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
  const auto messages = make_messages();
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& [sender, body] : messages) {
      auto event = kyt::proto::parse_event(reassemble(render_and_chunk(sender, body)));
      bytes += event ? event->body.size() : 0;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvents));
}
BENCHMARK(BM_RoundTrip)->Unit(benchmark::kMillisecond);

}  // namespace
