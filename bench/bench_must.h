#pragma once
// The benchmarks' check of a step they depend on: a step that failed ends
// the program at once (std::abort, so the exit steps of bench_exit_steps.h
// still take down what was built), naming the program and the step, so no
// figure comes from a run that did not do its work.
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string_view>

#include <fmt/format.h>

namespace kyt::bench {

// Ends the program with "<program>: <what> failed" unless `ok`.
inline void must(bool ok, std::string_view what) {
  if (ok) return;
  fmt::print(stderr, "{}: {} failed\n", program_invocation_short_name, what);
  std::abort();
}

// must on a result, its error's message said first when it failed.
template <class T, class E>
void must(const std::expected<T, E>& r, std::string_view what) {
  if (!r) fmt::print(stderr, "{}: {}\n", program_invocation_short_name, r.error().message());
  must(r.has_value(), what);
}

}  // namespace kyt::bench
