#pragma once
// Opening and reading the small records kept in a data home or a runtime
// folder (lock and pid records, marks, JSON and TOML stores, markers). A
// record is opened without waiting, so a FIFO, socket or device in its
// place never blocks the reader, and its kind is checked on the open
// descriptor, so what is read is the regular file that was opened. Every
// reader of such a record goes through here.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>

#include "kyt-platform/platform_error.h"
#include "kyt-platform/unique_fd.h"

namespace kyt::platform {

// Whether a symbolic link at the record's own name is followed. Records kyt
// alone writes refuse one; files a person may keep elsewhere and link in
// (settings, profiles) follow it.
enum class RecordLinks { Refuse, Follow };

// The most a record is read to unless a reader says otherwise.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{64} << 20;
// The most of the end of a log kyt appends to that is read (read_record_tail).
inline constexpr std::size_t kLogTailBytes = std::size_t{4} << 20;

// What a file of mode `mode` is, for a line naming it: "a folder", "a FIFO",
// "a socket", "a character device", "a block device", "a symbolic link",
// "a regular file", else "a file of an unknown kind".
std::string file_kind_text(mode_t mode);

// The regular file at `path` open for reading (blocking reads). Fails with
// the OS error of the open (NotFound for a missing file; ELOOP for a
// symbolic link when links are refused, its detail saying so), EISDIR for a
// folder, and for a FIFO, socket or device an Io error without an OS error
// whose detail says what it is ("a FIFO, not a regular file").
PlatformResult<UniqueFd> open_record(const std::filesystem::path& path, RecordLinks links = RecordLinks::Refuse);

// open_record of the entry `name` of the folder open as `dirfd` (AT_FDCWD:
// `name` is a path).
PlatformResult<UniqueFd> open_record_at(int dirfd, const char* name, RecordLinks links = RecordLinks::Refuse);

// The whole record at `path` as open_record finds it, read to its end; more
// than `limit` bytes is an Io error saying how large it may be.
PlatformResult<std::string> read_record(const std::filesystem::path& path, RecordLinks links = RecordLinks::Refuse,
                                        std::size_t limit = kMaxRecordBytes);

// The whole of `fd` (a record open_record opened), read to its end from
// where it stands; more than `limit` bytes is an Io error with os_error
// EFBIG (is_past_size_bound), found from the file's size before anything is
// read when the file is that large already.
PlatformResult<std::string> read_open_record(int fd, std::size_t limit = kMaxRecordBytes);

// The end of a log kyt appends to, never the whole of a large one: the
// record at `path` as open_record finds it when it holds at most
// `max_bytes`, else its last `max_bytes` from the first whole line in them
// (nothing when they hold no line end). Lines appended while it is read are
// not waited for.
PlatformResult<std::string> read_record_tail(const std::filesystem::path& path, RecordLinks links,
                                             std::size_t max_bytes);

// Whether `error` of read_record or read_open_record says the file held more
// than the bound it was read with.
bool is_past_size_bound(const PlatformError& error);

// The record's text, or empty when it is missing or cannot be read as a
// regular file (for records whose absence and damage mean the same).
std::string read_record_or_empty(const std::filesystem::path& path, RecordLinks links = RecordLinks::Refuse);

// Moves a FIFO, socket or device found at `path` (where kyt keeps a regular
// file that holds nothing such a file could: a lock, a log) aside to
// "<path>.damaged-<ms>" and says so in one line on standard error; true when
// it moved one (or another process did meanwhile).
bool set_special_file_aside(const std::filesystem::path& path);

// `path` opened for appending (made with `mode` when absent), never waiting and never through a symbolic link: a
// FIFO, socket or device there is set aside (set_special_file_aside) and a
// fresh file made. The descriptor, or -1 with errno set (ELOOP for a link,
// EISDIR for a folder).
int open_append_file(const std::filesystem::path& path, mode_t mode);

// `error` of open_record or read_record as "<verb> <path>: <why>", the OS
// error's text or what the file is ("cannot read /h/daemon.sockets: it is a
// FIFO, not a regular file").
std::string record_failure_text(std::string_view verb, const std::filesystem::path& path,
                                const PlatformError& error);

}  // namespace kyt::platform
