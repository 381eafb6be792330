// The encoded entries of the container store (the state part of a
// snapshot): the first byte picks the container kind the entry is read as,
// the rest is the entry. Header, value section and state section are
// decoded as the store would; an entry that decodes must encode into bytes
// that decode again to the same value.
#include "fuzz_target.h"
#include "kesu/state/container_wrapper.h"

namespace kesu_state_fuzz {

using namespace brenvik;
using namespace kesu;

BRENVIK_FUZZ_TARGET(kesu_state) {
  if (input.empty()) return;
  static const ContainerType kKinds[] = {
      ContainerType::Kind::Map,  ContainerType::Kind::List,        ContainerType::Kind::Text,
      ContainerType::Kind::Tree, ContainerType::Kind::MovableList, ContainerType::Kind::Counter,
      ContainerType::unknown(9)};
  const ContainerType kind = kKinds[input[0] % 7];
  const ContainerIdx idx = ContainerIdx::make(input[0] >> 3, kind);
  auto w = ContainerWrapper::from_bytes(SharedBytes::copy_of(input.subspan(1)));
  if (!w.ok()) return;
  (void)w->peek_value(idx);
  (void)w->list_len(idx);
  if (w->kind() == ContainerType(ContainerType::Kind::Map)) (void)w->map_get(idx, "a");
  if (w->kind() == ContainerType(ContainerType::Kind::Text))
    (void)w->text_len(idx, TextLenUnit::Utf16);
  if (!(w->kind() == kind)) return;
  if (!w->decode_state(idx).ok()) return;
  KesuValue value = state_value(w->state());
  (void)state_to_diff(w->state());
  w->touch();
  SharedBytes again = w->encode();
  auto back = ContainerWrapper::from_bytes(again);
  fuzz::fuzz_check(back.ok(), "a re-encoded entry has a valid header");
  fuzz::fuzz_check(back->decode_state(idx).ok(), "a re-encoded entry decodes");
  fuzz::fuzz_check(state_value(back->state()).debug() == value.debug(),
                   "a re-encoded entry keeps its value");
}

}  // namespace kesu_state_fuzz
