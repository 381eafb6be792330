// InterfaceError: numbers, display texts and the lowered form.
#include <gtest/gtest.h>

#include "bindings/codec.h"
#include "bindings/errors.h"

namespace brenvik::ffi {
namespace errors_test {
using K = InterfaceError::Kind;

// The short message "m" shows where each variant places its payload: after a prefix in most, in
// the middle of the MediaTransferLimit sentence, and alone for Other.
InterfaceError msg(K k) {
  return InterfaceError::with_message(k, "m");
}

// Rows stand in number order from 1 to 25, and each variant is checked twice: through its
// accessors and through the bytes lowered for the host.
TEST(InterfaceErrors, EveryVariantHasItsNumberAndText) {
  struct Case {
    InterfaceError e;
    int32_t number;
    std::string text;
  };
  const std::vector<Case> cases = {
      {InterfaceError::not_started(), 1, "Protocol not started"},
      {InterfaceError::already_started(), 2, "Protocol already started"},
      {msg(K::InvalidConfig), 3, "Invalid configuration: m"},
      {msg(K::SendFailed), 4, "Failed to send message: m"},
      {msg(K::NoKeyPackage), 5, "No key package available for recipient: m"},
      {InterfaceError::session_not_ready(SessionEstablishmentState::SessionPending), 6,
       "Session not ready: SessionPending"},
      {msg(K::EncryptionFailed), 7, "Failed to encrypt message: m"},
      {msg(K::InvalidState), 8, "Invalid state: m"},
      {InterfaceError::mls_not_initialized(), 9, "MLS not initialized"},
      {msg(K::Mls), 10, "MLS error: m"},
      {msg(K::UserBlocked), 11, "User is blocked: m"},
      {msg(K::MediaTransferLimit), 12,
       "Too many concurrent media transfers to m; retry after an active transfer completes"},
      {msg(K::LockPoisoned), 13, "Internal lock poisoned: m"},
      {msg(K::Other), 14, "m"},
      {msg(K::Transport), 15, "Transport error: m"},
      {msg(K::Serialization), 16, "Serialization error: m"},
      {msg(K::Service), 17, "Service error: m"},
      {msg(K::GroupNotFound), 18, "Group not found: m"},
      {msg(K::PermissionDenied), 19, "Permission denied: m"},
      {msg(K::InvalidArgument), 20, "Invalid argument: m"},
      {InterfaceError::data_layer_disabled(), 21, "Data layer is disabled"},
      {InterfaceError::data_layer_no_storage(), 22,
       "Data layer has no storage; initializeMls must run first"},
      {msg(K::DocTooLarge), 23, "Document is over the size cap: m"},
      {msg(K::DataCorrupt), 24, "Document data is corrupt: m"},
      {msg(K::TelemetryConfig), 25, "telemetry config invalid: m"},
  };
  // A dropped row fails here. Adding a variant means adding its row and raising this count.
  ASSERT_EQ(cases.size(), 25u);
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.number(), c.number) << c.text;
    EXPECT_EQ(c.e.display(), c.text);
    // Lowered: the number, then the whole text as a string.
    Bytes lowered = lower_interface_error(c.e);
    // Reads advance through the buffer, so the number must be taken before the text. Nothing may
    // remain afterwards, which shows that no separate payload follows, even for variants built
    // with a message.
    Reader r(lowered);
    EXPECT_EQ(*Codec<int32_t>::read(r), c.number);
    EXPECT_EQ(*Codec<std::string>::read(r), c.text);
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// The expected bytes are written by hand, so a mistake shared by the codec's reading and writing
// sides would still show. Number 1 takes four bytes, most significant first, then the length 20
// takes four more, then the 20 characters follow: 4 + 4 + 20 = 28.
TEST(InterfaceErrors, LoweringWritesNumberThenText) {
  Bytes lowered = lower_interface_error(InterfaceError::not_started());
  Bytes expected = {0, 0, 0, 1, 0, 0, 0, 20};
  append(expected, as_bytes("Protocol not started"));
  EXPECT_EQ(lowered, expected);
  EXPECT_EQ(lowered.size(), 28u);

  Bytes lock =
      lower_interface_error(InterfaceError::with_message(K::LockPoisoned, "inner: poisoned"));
  // This message has a colon of its own, and it must come back whole behind the variant's prefix.
  Reader r(lock);
  EXPECT_EQ(*Codec<int32_t>::read(r), 13);
  EXPECT_EQ(*Codec<std::string>::read(r), "Internal lock poisoned: inner: poisoned");
  EXPECT_EQ(r.remaining(), 0u);
}

// with_message refuses kinds that have no place for a message by throwing std::logic_error.
// SessionNotReady is among them because it carries an establishment state, given through
// session_not_ready.
TEST(InterfaceErrors, PayloadFreeVariantsRefuseAMessage) {
  EXPECT_THROW(InterfaceError::with_message(K::NotStarted, "x"), std::logic_error);
  EXPECT_THROW(InterfaceError::with_message(K::SessionNotReady, "x"), std::logic_error);
}

}  // namespace errors_test
}  // namespace brenvik::ffi
