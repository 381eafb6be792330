// Which end of a style range an anchor marks in a rich-text sequence.
#pragma once

#include <cstdint>

namespace kesu {

enum class AnchorType : uint8_t { Start = 0, End = 1 };

}  // namespace kesu
