/*
 * Makes a uniquely named folder under TMPDIR, or /tmp without it, and deletes it with its contents
 * when the owning TempDir goes away. Moving a TempDir hands over that duty, and an empty path
 * marks an object that owns nothing. The free functions write and read whole files and remove
 * trees, also ones a test has locked.
 */
#include "test-support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace kyt::testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  std::string templ = base + "/" + std::string(prefix) + "XXXXXX";
  // mkdtemp writes the chosen name over the XXXXXX, so it needs a writable buffer with its own
  // closing zero.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  if (!path_.empty()) remove_tree(path_);
}

// The source's path is cleared so that its destructor does not delete the folder now owned here.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    // The folder owned so far is removed before its path is overwritten, as nothing else would
    // delete it.
    if (!path_.empty()) remove_tree(path_);
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

fs::path TempDir::write(const fs::path& relative, std::string_view contents) const {
  fs::path p = path_ / relative;
  write_file(p, contents);
  return p;
}

void write_file(const fs::path& path, std::string_view contents) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

std::string read_file(const fs::path& path) {
  // A file that cannot be opened gives an empty string, the same as an empty file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {

// Gives the owner full access to every folder below `path` (not following
// symbolic links) so a test that locked a folder down cannot block removal.
void open_up(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  ::chmod(path.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  // Access is granted before listing, since a locked folder could not be read to reach those below
  // it.
  for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) open_up(it->path());
}

}  // namespace

void remove_tree(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  // Permissions are changed only after a plain removal has failed; the second attempt's error is
  // dropped.
  if (ec) {
    open_up(path);
    fs::remove_all(path, ec);
  }
}

}  // namespace kyt::testing
