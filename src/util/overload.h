// A visitor made of several lambdas, for std::visit over a variant.
#pragma once

namespace brenvik {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace brenvik
