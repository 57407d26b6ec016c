#include "kyt-broker/op_ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyt-codec/utf8.h"
#include "kyt-platform/atomic_file.h"
#include "kyt-platform/data_home.h"
#include "kyt-platform/record_file.h"

namespace kyt::daemon {

namespace {

constexpr std::array<std::pair<Minter, std::string_view>, 6> kMinterTexts{{
    {Minter::Legacy, "legacy"},
    {Minter::Cli, "cli"},
    {Minter::Pump, "pump"},
    {Minter::Rc, "rc"},
    {Minter::Shell, "shell"},
    {Minter::Wake, "wake"},
}};

constexpr std::array<std::pair<OpKind, std::string_view>, 3> kKindTexts{{
    {OpKind::NetDial, "net-dial"},
    {OpKind::NetStreamOpen, "net-stream-open"},
    {OpKind::NetStreamSend, "net-stream-send"},
}};

// The kind named by a journal word; anything else (the older shared word
// "net-send", an absent field, an unknown word) is unqualified.
OpKind kind_from_word(std::string_view word) {
  for (const auto& [kind, text] : kKindTexts)
    if (text == word) return kind;
  return OpKind::Unqualified;
}

// An unsigned decimal as a journal field: an optional "+" and digits, no
// overflow.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool is_field_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_field_space(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !is_field_space(line[i])) ++i;
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

// The key of one PENDING or DONE line (fields after the word), or nullopt
// for a line to skip.
std::optional<OpKey> parse_key(const std::vector<std::string_view>& fields) {
  if (fields.size() < 3) return std::nullopt;
  auto a = parse_u64(fields[1]);
  if (!a) return std::nullopt;
  OpKey key{.session_id = *a};
  std::size_t next = 0;
  if (auto b = parse_u64(fields[2])) {
    key.op_id = *b;
    next = 3;
  } else {
    auto minter = minter_from_str(fields[2]);
    if (!minter || fields.size() < 4) return std::nullopt;
    auto b4 = parse_u64(fields[3]);
    if (!b4) return std::nullopt;
    key.minter = *minter;
    key.op_id = *b4;
    next = 4;
  }
  if (next < fields.size()) key.kind = kind_from_word(fields[next]);
  return key;
}

// The keys that `key` stands together with: itself and the unqualified key
// of its (session_id, op_id, minter); for an unqualified key, every kind.
std::vector<OpKey> related_keys(const OpKey& key) {
  OpKey plain = key;
  plain.kind = OpKind::Unqualified;
  if (key.kind != OpKind::Unqualified) return {key, plain};
  std::vector<OpKey> keys{plain};
  for (const auto& [kind, text] : kKindTexts) {
    OpKey qualified = plain;
    qualified.kind = kind;
    keys.push_back(qualified);
  }
  return keys;
}

bool contains_related(const OpKeySet& set, const OpKey& key) {
  for (const auto& k : related_keys(key))
    if (set.contains(k)) return true;
  return false;
}

// Whether `set` holds `key` itself or the unqualified key of its
// (session_id, op_id, minter), which older journals wrote.
bool holds(const OpKeySet& set, const OpKey& key) {
  OpKey plain = key;
  plain.kind = OpKind::Unqualified;
  return set.contains(key) || set.contains(plain);
}

void erase_related(OpKeySet& set, const OpKey& key) {
  for (const auto& k : related_keys(key)) set.erase(k);
}

bool is_not_found(int err) { return err == ENOENT || err == ENOTDIR; }

std::string line_of(std::string_view word, const OpKey& key) {
  std::string line = fmt::format("{} {} {} {}", word, key.session_id, minter_text(key.minter), key.op_id);
  if (key.kind != OpKind::Unqualified) fmt::format_to(std::back_inserter(line), " {}", op_kind_text(key.kind));
  line.push_back('\n');
  return line;
}

}  // namespace

std::string_view minter_text(Minter minter) {
  for (const auto& [m, text] : kMinterTexts)
    if (m == minter) return text;
  return "legacy";
}

std::optional<Minter> minter_from_str(std::string_view text) {
  for (const auto& [m, t] : kMinterTexts)
    if (t == text) return m;
  return std::nullopt;
}

std::string_view op_kind_text(OpKind kind) {
  for (const auto& [k, text] : kKindTexts)
    if (k == kind) return text;
  return {};
}

std::size_t OpKeyHash::operator()(const OpKey& key) const noexcept {
  std::size_t h = std::hash<std::uint64_t>{}(key.session_id);
  h = h * 1000003u ^ std::hash<std::uint64_t>{}(key.op_id);
  h = h * 1000003u ^ static_cast<std::size_t>(key.minter);
  h = h * 1000003u ^ static_cast<std::size_t>(key.kind);
  return h;
}

platform::PlatformResult<std::pair<OpKeySet, OpKeySet>> load_effects_log(const std::filesystem::path& path) {
  OpKeySet applied;
  OpKeySet in_flight;
  auto opened = platform::open_record(path);
  if (!opened) {
    const platform::PlatformError& e = opened.error();
    if (is_not_found(e.os_error)) return std::pair{std::move(applied), std::move(in_flight)};
    if (e.os_error != 0 && e.detail.empty()) {
      return std::unexpected(platform::PlatformError::from_errno(e.os_error, path.string()));
    }
    return std::unexpected(platform::PlatformError::make(platform::PlatformErrc::Io,
                                                         platform::record_failure_text("cannot read", path, e)));
  }
  platform::UniqueFd fd = std::move(*opened);
  // Only the journal's last kEffectsLogReadBytes are read: the operations a
  // client may still replay are the recent ones, and a journal grown huge
  // (or a sparse file of gigabytes in its place) never holds up a start.
  bool skipping = false;  // inside a line cut by the seek or past kEffectsLineBytes
  if (struct stat st {}; ::fstat(fd.get(), &st) == 0 && st.st_size > 0 &&
                         static_cast<std::uintmax_t>(st.st_size) > kEffectsLogReadBytes) {
    // From the byte before them: when it ends a line, the first line read
    // whole is not skipped.
    if (::lseek(fd.get(), st.st_size - static_cast<off_t>(kEffectsLogReadBytes) - 1, SEEK_SET) < 0) {
      return std::unexpected(platform::PlatformError::last_os_error(path.string()));
    }
    skipping = true;
  }

  auto apply_line = [&](std::string_view line) -> platform::PlatformResult<void> {
    if (!proto::utf8_valid(line))
      return std::unexpected(platform::PlatformError::make(
          platform::PlatformErrc::Io, fmt::format("{}: stream did not contain valid UTF-8", path.string())));
    auto fields = split_fields(line);
    if (fields.empty()) return {};
    auto key = parse_key(fields);
    if (!key) return {};
    if (fields[0] == "DONE") {
      erase_related(in_flight, *key);
      applied.insert(*key);
    } else if (fields[0] == "PENDING") {
      if (!contains_related(applied, *key)) in_flight.insert(*key);
    }
    return {};
  };

  std::string pending;
  std::array<char, 8192> buf;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return std::unexpected(platform::PlatformError::from_errno(err, path.string()));
    }
    if (n == 0) break;
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      if (auto r = apply_line(std::string_view(pending).substr(start, nl - start)); !r)
        return std::unexpected(r.error());
    }
    pending.erase(0, start);
    // No journal line is this long: the rest of it up to the next line end
    // is skipped without being kept.
    if (pending.size() > kEffectsLineBytes) {
      pending.clear();
      skipping = true;
    }
  }
  fd.reset();
  if (!pending.empty() && !skipping)
    if (auto r = apply_line(pending); !r) return std::unexpected(r.error());
  return std::pair{std::move(applied), std::move(in_flight)};
}

platform::PlatformResult<std::unique_ptr<OpLedger>> OpLedger::open(const std::filesystem::path& path) {
  if (path.has_parent_path())
    if (auto made = platform::create_private_dir_all(path.parent_path()); !made) return std::unexpected(made.error());
  // A FIFO, socket or device in the log's place holds no operation: it is
  // set aside and the log started afresh.
  (void)platform::set_special_file_aside(path);
  auto sets = load_effects_log(path);
  if (!sets) return std::unexpected(sets.error());
  // A journal past what a start reads is written again holding what was
  // read, so it stays that small.
  if (struct stat st {}; ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         static_cast<std::uintmax_t>(st.st_size) > kEffectsLogReadBytes) {
    std::string kept;
    for (const OpKey& key : sets->first) kept += line_of("DONE", key);
    for (const OpKey& key : sets->second) kept += line_of("PENDING", key);
    if (auto written = platform::replace_file_durable(path, kept); !written) return std::unexpected(written.error());
    const std::string line =
        fmt::format("kyt: {} held {} bytes, more than the {} a start reads; it now holds the {} operation(s) of its "
                    "last {} bytes\n",
                    path.string(), st.st_size, kEffectsLogReadBytes, sets->first.size() + sets->second.size(),
                    kEffectsLogReadBytes);
    [[maybe_unused]] const ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
  }
  platform::UniqueFd fd(platform::open_append_file(path, 0600));
  if (!fd) return std::unexpected(platform::PlatformError::last_os_error(path.string()));
  return std::unique_ptr<OpLedger>(
      new OpLedger(path, std::move(sets->first), std::move(sets->second), std::move(fd)));
}

OpLedger::OpLedger(std::filesystem::path path, OpKeySet applied, OpKeySet in_flight, platform::UniqueFd fd)
    : path_(std::move(path)), applied_(std::move(applied)), in_flight_(std::move(in_flight)), fd_(std::move(fd)) {}

OpLedger::~OpLedger() = default;

bool OpLedger::try_begin_input(const OpKey& key) {
  std::lock_guard lock(mutex_);
  if (applied_.contains(key)) return false;
  in_flight_.insert(key);
  return true;
}

void OpLedger::finish_input(const OpKey& key) {
  std::lock_guard lock(mutex_);
  in_flight_.erase(key);
  applied_.insert(key);
}

bool OpLedger::is_applied(const OpKey& key) {
  std::lock_guard lock(mutex_);
  return holds(applied_, key);
}

// Appends one whole line and forces it to stable storage. A line that was
// only partly written leaves `torn_` set, and the next append starts on a
// fresh line so the torn one cannot swallow it.
platform::PlatformResult<void> OpLedger::append_line(std::string line) {
  if (torn_) line.insert(line.begin(), '\n');
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      if (done > 0) torn_ = true;
      return std::unexpected(platform::PlatformError::from_errno(err));
    }
    done += static_cast<std::size_t>(n);
  }
  torn_ = false;
  if (::fdatasync(fd_.get()) != 0) return std::unexpected(platform::PlatformError::last_os_error());
  return {};
}

platform::PlatformResult<OpLedger::Begin> OpLedger::begin_journaled(const OpKey& key) {
  std::lock_guard lock(mutex_);
  if (holds(applied_, key)) return Begin::Replay;
  if (auto r = append_line(line_of("PENDING", key)); !r) return std::unexpected(r.error());
  in_flight_.insert(key);
  return Begin::Begun;
}

platform::PlatformResult<void> OpLedger::finish_journaled(const OpKey& key) {
  std::lock_guard lock(mutex_);
  if (auto r = append_line(line_of("DONE", key)); !r) return std::unexpected(r.error());
  in_flight_.erase(key);
  applied_.insert(key);
  return {};
}

OpKeySet OpLedger::applied() {
  std::lock_guard lock(mutex_);
  return applied_;
}

OpKeySet OpLedger::in_flight() {
  std::lock_guard lock(mutex_);
  return in_flight_;
}

}  // namespace kyt::daemon
