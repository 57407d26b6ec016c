// libFuzzer target for the pairing frame reader. The input is a stream: it
// is read frame by frame as a peer would send it. Checks that nothing
// crashes, that the reader never allocates past the body limit (run with
// -malloc_limit_mb), and that every decoded frame encodes to a body that
// decodes to the same frame.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "kyt-pairing/pair_frame.h"

using namespace kyt::pairing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  MemoryPipe pipe;
  (void)pipe.write_all(std::span(data, size));
  (void)pipe.finish();
  for (;;) {
    auto frame = read_pair_frame(pipe);
    if (!frame) break;
    const Bytes again = encode_pair_frame(*frame);
    auto back = decode_pair_frame(again);
    if (!back || !(*back == *frame)) {
      std::fprintf(stderr, "re-encoded %s frame does not decode to itself\n", std::string(frame_name(*frame)).c_str());
      std::abort();
    }
  }
  return 0;
}
