#pragma once
// One callable made of several lambdas, for std::visit over a variant.

namespace kyt::platform {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace kyt::platform
