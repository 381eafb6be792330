// Several in-process devices with MLS over memory storage, whose BLE
// fragments a test carries like a host.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "facade_fixture.h"
#include "mls/mls_storage.h"
#include "protocol/core/protocol_core.h"

namespace brenvik::ffi::testing {

// Restores MLS over fresh memory storage; the device's id becomes its address.
inline void init_memory_mls(Device& d) {
  auto g = (*d).lock_inner();
  ASSERT_TRUE(
      (**g)->restore_protocol_state(std::make_shared<mls::MemoryMlsStorage>(), nullptr).ok());
  d.id = (**g)->local_user_id();
}

// Carries every fragment to the device it is addressed to, until the links
// are quiet; a failure when they are still busy after `max_rounds`.
inline void carry_fragments(const std::vector<Device*>& devices, int max_rounds = 64) {
  for (int round = 0; round < max_rounds; ++round) {
    size_t moved = 0;
    for (Device* from : devices) {
      while (auto f = body::brenvikprotocol_ble_get_next_fragment(**from).read()) {
        for (Device* to : devices) {
          if (to->id != f->peer_id) continue;
          ++moved;
          EXPECT_TRUE(body::brenvikprotocol_ble_fragment_received(**to, from->id, f->data).ok());
        }
      }
    }
    if (moved == 0) return;
  }
  ADD_FAILURE() << "the links never went quiet";
}

}  // namespace brenvik::ffi::testing
