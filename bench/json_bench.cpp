// JSON reading and writing: a ~1 MiB document and a small IPC envelope, with
// nlohmann::json on the same input as the baseline.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "kyt-json/json_reader.h"
#include "kyt-json/json_record.h"
#include "kyt-json/json_writer.h"

namespace {

namespace json = kyt::json;

// Each iteration builds and frees a whole ~6 MiB tree. With glibc's default
// settings the heap is trimmed after every free and the next iteration pays
// for faulting the pages in again, which is what a long-running process with
// a warm heap does not see; keep the heap, for both parsers alike.
const bool kWarmHeap = [] {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  return true;
}();

struct Envelope {
  std::uint32_t protocol_version = 0;
  std::string kind;
  json::Value payload;
};
auto json_schema(json::For<Envelope>) {
  return json::record("Envelope", json::req("protocol_version", &Envelope::protocol_version),
                      json::req("kind", &Envelope::kind), json::def("payload", &Envelope::payload));
}

struct StreamData {
  std::uint64_t stream_id = 0;
  std::uint64_t seq = 0;
  std::string data_b64;
};
auto json_schema(json::For<StreamData>) {
  return json::record("NetStreamData", json::req("stream_id", &StreamData::stream_id),
                      json::req("seq", &StreamData::seq), json::req("data_b64", &StreamData::data_b64));
}

struct Row {
  std::uint64_t id = 0;
  std::string endpoint;
  std::string status;
  json::Value load;
  std::vector<std::string> tags;
  std::optional<std::string> note;
};
auto json_schema(json::For<Row>) {
  return json::record("Row", json::req("id", &Row::id), json::req("endpoint", &Row::endpoint),
                      json::req("status", &Row::status), json::req("load", &Row::load), json::req("tags", &Row::tags),
                      json::opt("note", &Row::note));
}

// A registry-like document of about 1 MiB: rows of ids, texts (some with
// escapes and non-ASCII), floats, small arrays and nested objects.
const std::string& big_document() {
  static const std::string doc = [] {
    std::mt19937_64 rng(7);
    std::string out = "[";
    int i = 0;
    while (out.size() < (1u << 20)) {
      if (i) out += ",";
      const std::uint64_t r = rng();
      out += R"({"id":)" + std::to_string(r % 1000000000000ULL);
      out += R"(,"endpoint":"agent-)" + std::to_string(i) + R"(@node-)" + std::to_string(r % 97) + R"(",)";
      out += R"("status":")" + std::string(i % 3 ? "Active" : "Dormant") + R"(",)";
      out += R"("load":)" + json::format_float(static_cast<double>(r % 100000) / 997.0);
      out += R"(,"tags":["alpha","beta\tgamma","d\u00e9lta ☃"],)";
      out += R"("note":)" + std::string(i % 4 ? R"("line one\nline two \"quoted\"")" : "null");
      out += R"(,"addr":{"relay":"https://relay.example/)" + std::to_string(i) + R"(","ports":[4433,)" +
             std::to_string(r % 65536) + R"(],"v6":false}})";
      ++i;
    }
    out += "]";
    return out;
  }();
  return doc;
}

const std::string& envelope_text() {
  static const std::string text =
      R"({"protocol_version":1,"kind":"net-stream-data","payload":{"stream_id":42,"seq":7,"data_b64":")" +
      std::string(88, 'A') + R"(=="}})";
  return text;
}

void BM_KytParse_1MiB(benchmark::State& state) {
  const std::string& doc = big_document();
  for (auto _ : state) {
    auto v = json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_KytParse_1MiB);

void BM_NlohmannParse_1MiB(benchmark::State& state) {
  const std::string& doc = big_document();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_NlohmannParse_1MiB);

void BM_KytDecodeRecords_1MiB(benchmark::State& state) {
  const std::string& doc = big_document();
  for (auto _ : state) {
    auto rows = json::from_str<std::vector<Row>>(doc);
    if (!rows) state.SkipWithError(rows.error().to_string().c_str());
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_KytDecodeRecords_1MiB);

void BM_KytWriteCompact_1MiB(benchmark::State& state) {
  const json::Value v = *json::parse(big_document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = json::to_string(v);
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_KytWriteCompact_1MiB);

void BM_NlohmannWriteCompact_1MiB(benchmark::State& state) {
  const nlohmann::json v = nlohmann::json::parse(big_document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = v.dump();
    bytes = s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannWriteCompact_1MiB);

void BM_KytWritePretty_1MiB(benchmark::State& state) {
  const json::Value v = *json::parse(big_document());
  for (auto _ : state) {
    std::string s = json::to_string_pretty(v);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KytWritePretty_1MiB);

void BM_NlohmannWritePretty_1MiB(benchmark::State& state) {
  const nlohmann::json v = nlohmann::json::parse(big_document());
  for (auto _ : state) {
    std::string s = v.dump(2);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NlohmannWritePretty_1MiB);

void BM_KytEnvelopeParse(benchmark::State& state) {
  const std::string& text = envelope_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KytEnvelopeParse);

void BM_NlohmannEnvelopeParse(benchmark::State& state) {
  const std::string& text = envelope_text();
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannEnvelopeParse);

// The full receive path: frame text to envelope record, then its payload to
// the event record.
void BM_KytEnvelopeDecode(benchmark::State& state) {
  const std::string& text = envelope_text();
  for (auto _ : state) {
    auto env = json::from_str<Envelope>(text);
    auto data = json::from_value<StreamData>(env->payload);
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_KytEnvelopeDecode);

void BM_KytEnvelopeWrite(benchmark::State& state) {
  const StreamData data{42, 7, std::string(88, 'A') + "=="};
  for (auto _ : state) {
    Envelope env{1, "net-stream-data", json::to_value(data)};
    std::string s = json::to_string(env);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_KytEnvelopeWrite);

void BM_NlohmannEnvelopeWrite(benchmark::State& state) {
  const std::string b64 = std::string(88, 'A') + "==";
  for (auto _ : state) {
    nlohmann::ordered_json payload;
    payload["stream_id"] = 42;
    payload["seq"] = 7;
    payload["data_b64"] = b64;
    nlohmann::ordered_json env;
    env["protocol_version"] = 1;
    env["kind"] = "net-stream-data";
    env["payload"] = std::move(payload);
    std::string s = env.dump();
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_NlohmannEnvelopeWrite);

}  // namespace
