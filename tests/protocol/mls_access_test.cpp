// Reaching the MLS manager: the two ways it cannot be reached are told apart
// by kind, and the send path's call maps each to its own error.
#include <gtest/gtest.h>

#include <stdexcept>

#include "mls/mls_storage.h"
#include "protocol/mls_state/mls_call.h"

namespace brenvik {
namespace {

TEST(MlsAccess, AbsentPresentAndPoisoned) {
  MlsState state;
  auto absent = lock_mls_manager(state);
  ASSERT_FALSE(absent.ok());
  EXPECT_EQ(absent.error(), MlsAccessError::Absent);
  auto call = mls_call(state, [](const mls::MlsManager&) { return 1; });
  ASSERT_FALSE(call.ok());
  EXPECT_EQ(call.error().message(), "MLS encryption not initialized");

  state.install(
      mls::MlsManager::start_up(std::make_shared<mls::MemoryMlsStorage>(), false).value());
  EXPECT_TRUE(lock_mls_manager(state).ok());
  auto answered = mls_call(state, [](const mls::MlsManager&) { return 7; });
  ASSERT_TRUE(answered.ok());
  EXPECT_EQ(*answered, 7);

  // A call that failed part-way under the write lock poisons it.
  try {
    auto w = state.manager_handle()->write();
    throw std::runtime_error("interrupted");
  } catch (const std::runtime_error&) {
  }
  auto poisoned = lock_mls_manager(state);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error(), MlsAccessError::Poisoned);
  auto refused = mls_call(state, [](const mls::MlsManager&) { return 1; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "Transport error: Send failed: MLS lock poisoned");
}

}  // namespace
}  // namespace brenvik
