#pragma once
// Newline-delimited JSON records: one record's compact JSON text per line,
// each line ended by one line feed (0x0A).
//
//   std::string line = json::ndjson_encode(record);       // "{...}\n"
//   json::NdjsonReader<RestRecord> reader;
//   for (RestRecord& r : reader.feed(chunk)) { ... }      // complete lines only
//
// A line that does not read as one record of the type (bad JSON, trailing
// text, nesting past 127 levels, wrong shape, empty line) is dropped without
// a word; the lines around it are not affected. A carriage return before the
// line feed is white space and so accepted.
//
// Line length cap: a peer could send bytes without ever ending the line, so
// a reader holds at most `max_line` bytes of one line (16 MiB unless given).
// A longer line is dropped whole: its bytes are discarded up to and including
// its line feed, and reading goes on with the next line.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "kyt-json/json_codec.h"

namespace kyt::json {

inline constexpr std::size_t kMaxNdjsonLine = 16u * 1024u * 1024u;

// The line of `record`: its compact JSON text and one line feed.
template <class T>
std::string ndjson_encode(const T& record) {
  std::string line;
  line.reserve(128);
  write_compact(line, to_value(record));
  line.push_back('\n');
  return line;
}

// Cuts a byte stream into lines; not tied to a record type.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line = kMaxNdjsonLine) : max_line_(max_line) {}

  // Appends `chunk` and returns the complete lines it finished, without
  // their line feeds, in stream order. Lines longer than the cap are left
  // out. The views stay valid until the next call.
  std::vector<std::string_view> feed(std::string_view chunk);

  // Bytes held of the unfinished line.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;     // first byte of the unfinished line in buffer_
  std::size_t scanned_ = 0;   // bytes of the unfinished line already searched
  bool discarding_ = false;   // inside a line that broke the cap
};

// The line reader of one stream and one record type.
template <class T>
class NdjsonReader {
 public:
  explicit NdjsonReader(std::size_t max_line = kMaxNdjsonLine) : lines_(max_line) {}

  // Appends `chunk`; returns the records of the lines it completed, in line
  // order. Lines that do not decode are dropped.
  std::vector<T> feed(std::string_view chunk) {
    std::vector<T> out;
    for (std::string_view line : lines_.feed(chunk)) {
      auto record = from_str<T>(line);
      if (record) out.push_back(std::move(*record));
    }
    return out;
  }

  // Bytes held of the unfinished line.
  std::size_t pending() const { return lines_.pending(); }

 private:
  LineSplitter lines_;
};

}  // namespace kyt::json
