#pragma once
// A file a puller writes received chunks into at the offsets the peer
// names, bounded in size, and removed when dropped: a pull leaves nothing
// behind whether it succeeds or fails.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>

#include "kyt-platform/unique_fd.h"

namespace kyt::brain {

inline constexpr std::string_view kChunkBeyondLimit = "chunk beyond size limit";

class ScratchFile {
 public:
  // Creates (or truncates) `path`, private to this user; its folder is
  // created when missing. The error text on failure.
  static std::expected<ScratchFile, std::string> create(const std::filesystem::path& path, std::uint64_t limit);

  ScratchFile(ScratchFile&& other) noexcept;
  ScratchFile& operator=(ScratchFile&&) = delete;
  ScratchFile(const ScratchFile&) = delete;
  ~ScratchFile();

  // Writes `bytes` at `offset`; "chunk beyond size limit" when the chunk
  // would end past the limit (nothing written).
  std::expected<void, std::string> write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // The file's size now.
  std::expected<std::uint64_t, std::string> size() const;
  // The whole content.
  std::expected<std::string, std::string> read_all() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  ScratchFile(std::filesystem::path path, platform::UniqueFd fd, std::uint64_t limit)
      : path_(std::move(path)), fd_(std::move(fd)), limit_(limit) {}
  std::filesystem::path path_;
  platform::UniqueFd fd_;
  std::uint64_t limit_ = 0;
};

}  // namespace kyt::brain
