// Throughput of the escape-sequence parser and the screen model on typical
// program output, and the time to repaint a full screen.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "kyt-term/screen.h"
#include "kyt-term/vt_parser.h"

namespace {

using kyt::term::CsiParams;
using kyt::term::Screen;

// A small deterministic generator so every run feeds the same bytes.
struct Rng {
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  std::uint32_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::uint32_t>(s >> 11);
  }
  std::uint32_t below(std::uint32_t n) { return next() % n; }
};

constexpr std::size_t kInputBytes = 4 << 20;

const char* const kWords[] = {"the",  "build", "module",  "error", "warning", "return", "const",
                              "test", "value", "session", "agent", "output",  "screen", "for",
                              "if",   "while", "struct",  "int",   "std::string", "auto"};

std::string word(Rng& r) { return kWords[r.below(sizeof kWords / sizeof *kWords)]; }

// Log and source text: words, punctuation, indentation, CR LF line ends.
std::string plain_text() {
  Rng r;
  std::string out;
  while (out.size() < kInputBytes) {
    std::string line(r.below(4) * 2, ' ');
    int words = 3 + static_cast<int>(r.below(12));
    for (int i = 0; i < words; ++i) line += word(r) + (r.below(6) == 0 ? ", " : " ");
    out += line + "\r\n";
  }
  return out;
}

// Coloured output (compiler diagnostics, highlighted diffs, ls --color):
// a style change every word or two, in the basic, 256-colour and RGB forms.
std::string sgr_heavy() {
  Rng r;
  std::string out;
  while (out.size() < kInputBytes) {
    int words = 4 + static_cast<int>(r.below(10));
    for (int i = 0; i < words; ++i) {
      switch (r.below(5)) {
        case 0: out += "\x1b[1;3" + std::to_string(r.below(8)) + "m"; break;
        case 1: out += "\x1b[38;5;" + std::to_string(r.below(256)) + "m"; break;
        case 2:
          out += "\x1b[38;2;" + std::to_string(r.below(256)) + ";" + std::to_string(r.below(256)) +
                 ";" + std::to_string(r.below(256)) + "m";
          break;
        case 3: out += "\x1b[0m"; break;
        default: break;
      }
      out += word(r) + " ";
    }
    out += "\x1b[m\r\n";
  }
  return out;
}

// A full-screen program redrawing: cursor addressing, erase to end of line,
// styled spans, box drawing and some wide characters.
std::string tui_redraw() {
  Rng r;
  std::string out;
  while (out.size() < kInputBytes) {
    out += "\x1b[?25l\x1b[H";
    for (int row = 1; row <= 50; ++row) {
      out += "\x1b[" + std::to_string(row) + ";1H\x1b[2m\xe2\x94\x82\x1b[22m ";
      int spans = 1 + static_cast<int>(r.below(5));
      for (int i = 0; i < spans; ++i) {
        out += "\x1b[38;5;" + std::to_string(r.below(256)) + "m" + word(r) + " " + word(r) + "\x1b[39m ";
        if (r.below(8) == 0) out += "\xe4\xb8\xad\xe6\x96\x87 ";
      }
      out += "\x1b[K";
    }
    out += "\x1b[50;1H\x1b[7m status \x1b[27m\x1b[?25h";
  }
  return out;
}

void feed_benchmark(benchmark::State& state, const std::string& input) {
  for (auto _ : state) {
    Screen s(50, 200);
    s.feed(input);
    benchmark::DoNotOptimize(s.cursor());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_ScreenFeedPlainText(benchmark::State& state) {
  static const std::string input = plain_text();
  feed_benchmark(state, input);
}
BENCHMARK(BM_ScreenFeedPlainText)->Unit(benchmark::kMillisecond);

void BM_ScreenFeedSgrHeavy(benchmark::State& state) {
  static const std::string input = sgr_heavy();
  feed_benchmark(state, input);
}
BENCHMARK(BM_ScreenFeedSgrHeavy)->Unit(benchmark::kMillisecond);

void BM_ScreenFeedTuiRedraw(benchmark::State& state) {
  static const std::string input = tui_redraw();
  feed_benchmark(state, input);
}
BENCHMARK(BM_ScreenFeedTuiRedraw)->Unit(benchmark::kMillisecond);

// The parser alone, with a handler that does nothing.
class NullHandler : public kyt::term::VtHandler {
 public:
  std::uint64_t n = 0;
  void print(char32_t c) override { n += c; }
  void execute(std::uint8_t b) override { n += b; }
  void csi_dispatch(const CsiParams& p, std::span<const std::uint8_t>, std::uint8_t f) override {
    n += p.size() + f;
  }
  void esc_dispatch(std::span<const std::uint8_t>, std::uint8_t f) override { n += f; }
  void osc_dispatch(std::span<const std::string_view> p) override { n += p.size(); }
};

void BM_ParserOnlySgrHeavy(benchmark::State& state) {
  static const std::string input = sgr_heavy();
  for (auto _ : state) {
    kyt::term::VtParser p;
    NullHandler h;
    p.advance(h, input);
    benchmark::DoNotOptimize(h.n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}
BENCHMARK(BM_ParserOnlySgrHeavy)->Unit(benchmark::kMillisecond);

// Repaint of a 200 x 50 screen where every row is full and styles change
// every few cells: the worst case a newly attached client meets.
void BM_Repaint200x50(benchmark::State& state) {
  Screen s(50, 200);
  Rng r;
  std::string fill;
  for (int row = 1; row <= 50; ++row) {
    fill += "\x1b[" + std::to_string(row) + ";1H";
    for (int col = 0; col < 200; col += 5) {
      fill += "\x1b[38;5;" + std::to_string(r.below(256)) + (r.below(3) == 0 ? ";1" : "") + "m";
      fill += std::string(5, static_cast<char>('a' + r.below(26)));
    }
  }
  s.feed(fill);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = s.repaint();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["repaint_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Repaint200x50)->Unit(benchmark::kMicrosecond);

}  // namespace
