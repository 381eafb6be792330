// The facade's file-store slot: whether this object has the library's own
// file stores open, and the checks and release that the lifecycle and the
// MLS initialisations share. `Closed` is final: an object that gave its
// stores up cannot run again over anything else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bindings/errors.h"
#include "store/file_store_error.h"
#include "store/store_pair.h"
#include "util/result.h"

namespace brenvik::ffi {

class BrenvikProtocol;

struct FileStoreSlot {
  enum class Kind : uint8_t { Unset, Open, Closed };
  Kind kind = Kind::Unset;
  store::FileStorePair pair;  // both handles while Open, empty otherwise
  // The two directories the pair was opened on, as the host named them.
  std::string mls_root;
  std::string state_root;
};

// True when the slot is Open on these two directories: the same spelling, or
// two spellings of the same directories on this machine.
bool file_stores_open_on(const FileStoreSlot& slot, const std::string& mls_root,
                         const std::string& state_root);

// InvalidState "<operation> was called after close_file_stores(): ..." when
// the slot is Closed. Takes `file_stores` alone (recovering).
Result<void, InterfaceError> check_file_stores_open(BrenvikProtocol& self,
                                                    std::string_view operation);
// Open: closes the pair (state store first), drops both handles and goes
// back to Unset. Unset and Closed stay as they are.
void release_file_stores(BrenvikProtocol& self);
// A file-store opening failure as the host reads it: its own text, under
// InvalidConfig, InvalidState (locked, closed) or InvalidArgument (roots).
InterfaceError file_store_interface_error(const store::FileStoreError& e);

}  // namespace brenvik::ffi
