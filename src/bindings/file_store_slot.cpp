/*
 * Guards the life cycle of an instance's file stores, whose slot is Unset, Open or Closed, and
 * maps store errors to InterfaceError. Functions that take the instance lock the slot themselves;
 * file_stores_open_on works on a slot its caller already has.
 */
#include "bindings/file_store_slot.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "bindings/protocol_facade.h"

namespace brenvik::ffi {

Result<void, InterfaceError> check_file_stores_open(BrenvikProtocol& self,
                                                    std::string_view operation) {
  auto slot = lock_or_recover(self.file_stores());
  // Unset passes as well as Open; only Closed is final.
  if (slot->kind != FileStoreSlot::Kind::Closed) return {};
  return Err(InterfaceError::with_message(
      InterfaceError::Kind::InvalidState,
      std::string(operation) +
          " was called after close_file_stores(): this instance gave up its stores and cannot "
          "run again, create a new one"));
}

void release_file_stores(BrenvikProtocol& self) {
  auto slot = lock_or_recover(self.file_stores());
  // Leaves a Closed slot Closed, and makes a repeated call do nothing.
  if (slot->kind != FileStoreSlot::Kind::Open) return;
  store::close_file_store_pair(slot->pair);
  slot->pair = {};
  slot->mls_root.clear();
  slot->state_root.clear();
  // Set to Unset rather than Closed, so check_file_stores_open still lets the instance run.
  slot->kind = FileStoreSlot::Kind::Unset;
}

namespace {

bool same_directory(const std::string& a, const std::string& b) {
  if (a == b) return true;
  std::error_code ea, eb;
  // Resolves links and dot segments and accepts a path whose tail does not exist, so
  // "/data/a/../b" equals "/data/b" when a is a plain directory. If either path fails to resolve,
  // the two count as different.
  const std::filesystem::path ca = std::filesystem::weakly_canonical(a, ea);
  const std::filesystem::path cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

}  // namespace

bool file_stores_open_on(const FileStoreSlot& slot, const std::string& mls_root,
                         const std::string& state_root) {
  return slot.kind == FileStoreSlot::Kind::Open && same_directory(slot.mls_root, mls_root) &&
         same_directory(slot.state_root, state_root);
}

InterfaceError file_store_interface_error(const store::FileStoreError& e) {
  using K = store::FileStoreError::Kind;
  // This start value also covers a kind that no case lists.
  InterfaceError::Kind kind = InterfaceError::Kind::InvalidConfig;
  switch (e.kind) {
    case K::InvalidNamespace:
    case K::Io:
    case K::KeyUnavailable:
    case K::WrongKey:
    case K::KeyCheckUnproven:
    case K::RecordKeyUnreadable:
    case K::StateWithoutIdentity:
    case K::StateOfAnotherIdentity:
      kind = InterfaceError::Kind::InvalidConfig;
      break;
    case K::Locked:
    case K::Closed:
      kind = InterfaceError::Kind::InvalidState;
      break;
    case K::RootsOverlap:
      kind = InterfaceError::Kind::InvalidArgument;
      break;
  }
  return InterfaceError::with_message(kind, e.message());
}

}  // namespace brenvik::ffi
