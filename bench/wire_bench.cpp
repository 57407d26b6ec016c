// Wire record lines: 64 KiB transfer, update and sync chunks encoded and
// decoded (base64 included, MB/s of payload) beside plain base64 of the same
// bytes, and small lines decoded per second.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "kyt-codec/base64.h"
#include "kyt-json/ndjson.h"
#include "kyt-wire/bulk_records.h"
#include "kyt-wire/feed_records.h"
#include "kyt-wire/message_records.h"
#include "kyt-wire/update_record.h"

namespace {

using namespace kyt;

// Lines of ~90 KB are built and freed on every iteration. With glibc's
// default settings each such buffer is mapped and unmapped anew and its pages
// faulted in again, which a long-running node with a warm heap does not see;
// keep the heap, for base64 and the records alike.
const bool kWarmHeap = [] {
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  return true;
}();

const std::string& payload() {
  static const std::string bytes = [] {
    std::mt19937 rng(7);
    std::string b(65536, '\0');
    for (char& c : b) c = static_cast<char>(rng());
    return b;
  }();
  return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(proto::base64_encode(payload()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text = proto::base64_encode(payload());
  for (auto _ : state) benchmark::DoNotOptimize(proto::base64_decode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(BM_Base64Decode);

template <class R>
R chunk_record(std::string data_b64);
template <>
wire::XferRecord chunk_record(std::string data_b64) {
  return wire::XferChunk{"xfer-0123456789", 4294967296u, std::move(data_b64)};
}
template <>
wire::UpdRecord chunk_record(std::string data_b64) {
  return wire::UpdChunk{"upd-0123456789", 4294967296u, std::move(data_b64)};
}
template <>
wire::SyncRecord chunk_record(std::string data_b64) {
  return wire::SyncChunk{"sync-0123456789", 4294967296u, std::move(data_b64)};
}

const std::string& data_of(const wire::XferRecord& r) { return std::get<wire::XferChunk>(r).data_b64; }
const std::string& data_of(const wire::UpdRecord& r) { return std::get<wire::UpdChunk>(r).data_b64; }
const std::string& data_of(const wire::SyncRecord& r) { return std::get<wire::SyncChunk>(r).data_b64; }

// The sender's work for one chunk: base64 and the line.
template <class R>
void BM_ChunkEncode(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(json::ndjson_encode(chunk_record<R>(proto::base64_encode(payload()))));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(BM_ChunkEncode<wire::XferRecord>)->Name("BM_ChunkEncode/xfer");
BENCHMARK(BM_ChunkEncode<wire::UpdRecord>)->Name("BM_ChunkEncode/upd");
BENCHMARK(BM_ChunkEncode<wire::SyncRecord>)->Name("BM_ChunkEncode/sync");

// The receiver's work for one chunk: the line reader and base64.
template <class R>
void BM_ChunkDecode(benchmark::State& state) {
  const std::string line = json::ndjson_encode(chunk_record<R>(proto::base64_encode(payload())));
  json::NdjsonReader<R> reader;
  for (auto _ : state) {
    auto records = reader.feed(line);
    if (records.size() != 1) state.SkipWithError("line did not decode");
    benchmark::DoNotOptimize(proto::base64_decode(data_of(records.front())));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload().size()));
}
BENCHMARK(BM_ChunkDecode<wire::XferRecord>)->Name("BM_ChunkDecode/xfer");
BENCHMARK(BM_ChunkDecode<wire::UpdRecord>)->Name("BM_ChunkDecode/upd");
BENCHMARK(BM_ChunkDecode<wire::SyncRecord>)->Name("BM_ChunkDecode/sync");

template <class R>
void decode_lines(benchmark::State& state, const R& record) {
  const std::string line = json::ndjson_encode(record);
  json::NdjsonReader<R> reader;
  for (auto _ : state) {
    auto records = reader.feed(line);
    if (records.size() != 1) state.SkipWithError("line did not decode");
    benchmark::DoNotOptimize(records);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_SmallDecode_WanMessage(benchmark::State& state) {
  decode_lines(state, wire::WanMessage{"ep-alpha", "node:4f1c9a:ep-beta", "status update: build 1432 is green",
                                       "op-4f1c9a-000123"});
}
BENCHMARK(BM_SmallDecode_WanMessage);

void BM_SmallDecode_NotifRecord(benchmark::State& state) {
  decode_lines(state, wire::NotifRecord{wire::NotifRowRecord{
                          {"4f1c9a:17", "home", "mention", "ep-alpha", "review requested on branch h/wire",
                           1765700000000, false, {"ep-beta", "ep-gamma"}, 1765700005000}}});
}
BENCHMARK(BM_SmallDecode_NotifRecord);

void BM_SmallDecode_RegistryUpdate(benchmark::State& state) {
  proto::Instance inst;
  inst.node = std::string(64, 'a');
  inst.status = proto::InstanceStatus::Dormant;
  inst.epoch = 42;
  inst.last_active_ms = 1765700000000;
  inst.shell_adapters = {"bash"};
  inst.node_label = "desk";
  inst.endpoint_type = "agent";
  decode_lines(state, wire::RegistryFeedRecord{wire::RegistryUpdate{"home", "ep-alpha", inst}});
}
BENCHMARK(BM_SmallDecode_RegistryUpdate);

}  // namespace
