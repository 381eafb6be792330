// The two entry sections of a text state as its decoder takes them: the text
// read from the value section, and the state section's bytes.
#pragma once

#include <string>

#include "kesu/state/text_state.h"

namespace kesu::testing {

struct TextSections {
  std::string text;
  Bytes state;
};

inline TextSections text_sections(const TextState& s) {
  Bytes value;
  TextSections out;
  s.encode_value(value);
  s.encode_state(out.state);
  ByteReader r(value);
  out.text = std::string(*r.read_str());
  return out;
}

}  // namespace kesu::testing
