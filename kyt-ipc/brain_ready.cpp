#include "kyt-ipc/brain_ready.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "kyt-codec/hex.h"
#include "kyt-json/json_reader.h"
#include "kyt-json/json_writer.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/process_facts.h"
#include "kyt-store/read_text_file.h"

namespace kyt::daemon {

const std::optional<std::string>& own_executable_sha256() {
  // /proc/self/exe opens the image this process runs, even after an update
  // moved the file aside; hashing it once is enough because the image of a
  // running process never changes.
  static const std::optional<std::string> hash = proto::file_sha256_hex("/proc/self/exe");
  return hash;
}

std::filesystem::path brain_ready_path_in(const std::filesystem::path& home) { return home / "brain.ready"; }

std::string brain_ready_text(std::uint64_t pid, std::uint64_t generation, const std::optional<std::string>& exe_hash) {
  json::Value object = json::Value::object();
  object.set("pid", pid);
  object.set("generation", generation);
  if (exe_hash) object.set("exe_hash", *exe_hash);
  return json::to_string(object);
}

void write_brain_ready_at(const std::filesystem::path& path, std::uint64_t generation,
                          const std::optional<std::string>& exe_hash) {
  const std::string text = brain_ready_text(static_cast<std::uint64_t>(::getpid()), generation, exe_hash);
  [[maybe_unused]] auto written = platform::replace_file(path, text);
}

std::optional<BrainReadyKeeper> BrainReadyKeeper::for_data_home(std::uint64_t generation) {
  auto home = platform::data_home();
  if (!home) return std::nullopt;
  return BrainReadyKeeper(brain_ready_path_in(*home), generation, own_executable_sha256());
}

bool BrainReadyKeeper::refresh() {
  if (written_ && platform::file_stamp(path_) == *written_) return false;
  const std::string text = brain_ready_text(static_cast<std::uint64_t>(::getpid()), generation_, exe_hash_);
  if (!platform::replace_file(path_, text)) {
    written_.reset();
    return true;
  }
  // A file that cannot be looked at right after the write is written again
  // next time.
  written_ = platform::file_stamp(path_);
  if (*written_ == platform::FileStamp{}) written_.reset();
  return true;
}

std::optional<std::uint64_t> read_ready_generation(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* generation = value->find("generation");
  if (generation == nullptr || generation->kind() != json::Value::Kind::Unsigned) return std::nullopt;
  return generation->as_u64();
}

std::optional<std::uint64_t> ready_generation_at(const std::filesystem::path& path) {
  // Read with plain calls: a file that cannot be read (a folder in its
  // place, an I/O error) is no marker, never an exception.
  auto text = store::read_text_file(path, store::kSmallRecordBytes);
  if (!text) return std::nullopt;
  return read_ready_generation(*text);
}

std::optional<std::string> read_ready_exe_hash(std::string_view text) {
  auto value = json::parse(text);
  if (!value || !value->is_object()) return std::nullopt;
  const json::Value* hash = value->find("exe_hash");
  if (hash == nullptr || !hash->is_string()) return std::nullopt;
  return hash->as_string();
}

std::optional<std::uint32_t> brain_under(const std::filesystem::path& home, std::uint32_t broker) {
  auto text = store::read_text_file(brain_ready_path_in(home), store::kSmallRecordBytes);
  if (!text) return std::nullopt;
  const auto ready = json::parse(*text);
  const json::Value* pid = ready && ready->is_object() ? ready->find("pid") : nullptr;
  if (pid == nullptr || pid->kind() != json::Value::Kind::Unsigned || pid->as_u64() == 0 || pid->as_u64() > UINT32_MAX)
    return std::nullopt;
  const auto brain = static_cast<std::uint32_t>(pid->as_u64());
  if (platform::parent_pid_of(brain) != broker) return std::nullopt;
  return brain;
}

}  // namespace kyt::daemon
