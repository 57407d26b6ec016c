/*
 * Keeps received chunks in a private file on disk and deletes it when the owning object goes away.
 * Callers create the object, write chunks at their offsets, in order or not, then ask for the size
 * or the whole content. A non-empty path_ marks the object that must delete the file, so a move
 * passes that duty on with the descriptor.
 */
#include "kyt-brain/scratch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "kyt-platform/data_home.h"

namespace kyt::brain {

namespace fs = std::filesystem;

namespace {

std::string errno_text(std::string_view what, const fs::path& path, int err) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(err);
}

}  // namespace

std::expected<ScratchFile, std::string> ScratchFile::create(const fs::path& path, std::uint64_t limit) {
  if (auto made = platform::create_private_dir_all(path.parent_path()); !made)
    return std::unexpected("create " + path.parent_path().string() + ": " + made.error().message());
  // O_NOFOLLOW fails the open when the last path component is a symbolic link, so O_TRUNC cannot
  // empty the link's target.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return std::unexpected(errno_text("create", path, errno));
  return ScratchFile(path, std::move(fd), limit);
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), limit_(other.limit_) {
  // A moved-from path has no guaranteed value; left non-empty, it would make the old object's
  // destructor remove the file the new one still uses.
  other.path_.clear();
}

ScratchFile::~ScratchFile() {
  if (path_.empty()) return;
  fd_.reset();
  std::error_code ec;
  fs::remove(path_, ec);
}

std::expected<void, std::string> ScratchFile::write_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  // Testing offset first keeps the subtraction from wrapping. With a limit of 100, 10 bytes at
  // offset 90 pass and 11 are refused.
  if (offset > limit_ || bytes.size() > limit_ - offset) return std::unexpected(std::string(kChunkBeyondLimit));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A write may take fewer bytes than asked, so each round resumes at offset + done.
    const ssize_t n = ::pwrite(fd_.get(), bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("write", path_, errno));
    }
    if (n == 0) return std::unexpected("write " + path_.string() + ": wrote zero bytes");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::uint64_t, std::string> ScratchFile::size() const {
  struct stat st {};
  if (::fstat(fd_.get(), &st) != 0) return std::unexpected(errno_text("stat", path_, errno));
  return static_cast<std::uint64_t>(st.st_size);
}

std::expected<std::string, std::string> ScratchFile::read_all() const {
  auto total = size();
  if (!total) return std::unexpected(total.error());
  std::string out(*total, '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd_.get(), out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text("read", path_, errno));
    }
    // The file became shorter than size() reported; the resize below cuts off the unfilled zero
    // bytes.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

}  // namespace kyt::brain
