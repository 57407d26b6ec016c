#pragma once
// The disk space pushes into the transfers folder still need. Each open push
// claims the bytes it has yet to write, so two pushes that each fit the free
// space alone are not both let in to fill the disk between them.
#include <cstdint>
#include <filesystem>
#include <optional>

namespace kyt::brain {

// Bytes the file system of `folder` still gives an unprivileged writer;
// nullopt when it cannot be asked.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& folder);

// One push's claim on the free space of this process's transfers folder,
// given back as the push writes its bytes and in full when it goes.
class PushSpaceClaim {
 public:
  // A claim of `bytes` when the free space of `folder`, less what the open
  // pushes of this process still claim, covers them (or when the free space
  // cannot be read); nullopt otherwise.
  static std::optional<PushSpaceClaim> take(const std::filesystem::path& folder, std::uint64_t bytes);

  PushSpaceClaim(PushSpaceClaim&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
  PushSpaceClaim& operator=(PushSpaceClaim&&) = delete;
  PushSpaceClaim(const PushSpaceClaim&) = delete;
  PushSpaceClaim& operator=(const PushSpaceClaim&) = delete;
  ~PushSpaceClaim() { shrink_to(0); }

  // Gives back what is claimed beyond `bytes` (the push wrote the rest).
  void shrink_to(std::uint64_t bytes);

 private:
  explicit PushSpaceClaim(std::uint64_t bytes) : bytes_(bytes) {}
  std::uint64_t bytes_;
};

}  // namespace kyt::brain
