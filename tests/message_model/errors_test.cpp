/*
 * Pins the exact wording of the error types and the rules that decide whether an identifier is
 * accepted. The error table calls the factories and compares finished texts, so a changed prefix
 * shows up as one failing pair. Identifiers go through two entry points: validate_identifier
 * applies the length, emptiness and dot-name rules along with the character rules, while
 * check_identifier_chars applies the character rules alone. The tests share no state and can run
 * in any order.
 */
#include <gtest/gtest.h>

#include <optional>

#include "message_model/errors.h"
#include "message_model/identifier.h"
#include "message_model/sealed_error.h"

namespace brenvik {
namespace {

TEST(ErrorTexts, EveryVariantShowsItsFixedTextAndValue) {
  // The texts are stored as strings while the array is initialised, so no pair depends on a
  // temporary error object. Both size cases sit one past a limit: 1048577 is 1048576 + 1, and
  // 4294967296 is 2^32, one more than 32 bits can hold. A CoreError wrapped in a TransportError
  // keeps its own prefix behind the outer one.
  const std::pair<std::string, std::string> cases[] = {
      {CoreError::invalid_message("m").message(), "Invalid message: m"},
      {CoreError::invalid_user_id("u").message(), "Invalid user ID: u"},
      {CoreError::invalid_app_id("a").message(), "Invalid app ID: a"},
      {CoreError::invalid_ttl(0).message(), "Invalid TTL: 0"},
      {CoreError::invalid_hop_count(255).message(), "Invalid hop count: 255"},
      {CoreError::serialization("s").message(), "Serialization error: s"},
      {CoreError::deserialization("d").message(), "Deserialization error: d"},
      {CoreError::invalid_service_id("v").message(), "Invalid service ID: v"},
      {CoreError::other("").message(), ""},
      {CoreError::other("plain").message(), "plain"},
      {TransportError::not_available("x").message(), "Transport not available: x"},
      {TransportError::peer_not_reachable("x").message(), "Peer not reachable: x"},
      {TransportError::send_failed("x").message(), "Send failed: x"},
      {TransportError::receive_failed("x").message(), "Receive failed: x"},
      {TransportError::configuration("x").message(), "Configuration error: x"},
      {TransportError::serialization("x").message(), "Serialization error: x"},
      {TransportError(CoreError::deserialization("x")).message(),
       "Core error: Deserialization error: x"},
      {TransportError::message_too_large(1048577, 1048576).message(),
       "Message too large: 1048577 bytes exceeds limit of 1048576 bytes"},
      {TransportError::crypto("x").message(), "Crypto error: x"},
      {TransportError::other("").message(), ""},
      {SealedError::serialization("x").message(), "Serialization failed: x"},
      {SealedError::deserialization("x").message(), "Deserialization failed: x"},
      {SealedError::invalid_group_id("x").message(), "Invalid group id: x"},
      {SealedError::invalid_public_key("x").message(), "Invalid public key: x"},
      {SealedError::field_too_large(4294967296ULL).message(),
       "Field too large for canonical payload length prefix: 4294967296 bytes"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Identifier, RulesInOrderWithLabelledMessages) {
  struct Case {
    std::string value;
    const char* want;  // nullptr: passes
  };
  // The limit is inclusive: 256 bytes pass, 257 fail and the message carries the actual length.
  // Dot names are refused as whole values, so "..." and ".a" pass. The value with an embedded NUL
  // needs the explicit length 3; built from the bare literal it would stop at the NUL and become
  // the valid "a".
  const Case cases[] = {
      {std::string(256, 'a'), nullptr},
      {std::string(257, 'a'), "User ID exceeds the maximum length of 256 bytes (257 bytes)"},
      {"", "User ID cannot be empty"},
      {".", "User ID cannot be '.' or '..' (path traversal)"},
      {"..", "User ID cannot be '.' or '..' (path traversal)"},
      {"...", nullptr},
      {".a", nullptr},
      {"a\tb", "User ID contains ASCII control characters"},
      {"a\x7f", "User ID contains ASCII control characters"},
      {"\xc3\xa9", nullptr},
      {"a/b", "User ID contains invalid characters ('/', '\\', or ':')"},
      {"a\\b", "User ID contains invalid characters ('/', '\\', or ':')"},
      {"a:b", "User ID contains invalid characters ('/', '\\', or ':')"},
      // Both faults: the control character is reported.
      {"/\x01", "User ID contains ASCII control characters"},
      {"\x1f:", "User ID contains ASCII control characters"},
      {std::string("a\0b", 3), "User ID contains ASCII control characters"},
      {"a\x20~\x80\xff", nullptr},
  };
  for (const auto& c : cases) {
    auto r = validate_identifier(c.value, kUserIdLabel);
    if (!c.want) {
      EXPECT_TRUE(r.ok()) << c.value;
    } else {
      // Ends the test if the value was accepted, because error() is read next.
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // Identifiers are looked at eight bytes at a time and the rest one by
  // one: one special byte is found at every position of every length, and
  // bytes next to the special ones (0x1F/0x20, 0x7E/0x7F/0x80, the
  // neighbours of each separator) are told apart.
  struct Special {
    uint8_t byte;
    // Empty when the byte must be accepted.
    std::optional<IdentifierError::Kind> kind;
  } specials[] = {
      {0x00, IdentifierError::Kind::ControlCharacters},
      {0x1F, IdentifierError::Kind::ControlCharacters},
      {0x7F, IdentifierError::Kind::ControlCharacters},
      {'/', IdentifierError::Kind::InvalidCharacters},
      {'\\', IdentifierError::Kind::InvalidCharacters},
      {':', IdentifierError::Kind::InvalidCharacters},
      {0x20, std::nullopt},
      {0x7E, std::nullopt},
      {0x80, std::nullopt},
      {'-', std::nullopt},
      {'0', std::nullopt},
      {';', std::nullopt},
      {'[', std::nullopt},
      {']', std::nullopt},
      {0xAF, std::nullopt},
      {0xBA, std::nullopt},
      {0xDC, std::nullopt},
      {0xFF, std::nullopt},
  };
  // Lengths 1 to 26 cover values shorter than one eight-byte block, whole blocks at 8, 16 and 24,
  // and tails left over after a block.
  for (size_t n = 1; n <= 26; ++n) {
    for (size_t at = 0; at < n; ++at) {
      // Four of the accepted bytes are refused ones with the top bit set: 0xAF is '/' (0x2F) plus
      // 0x80, and 0xBA, 0xDC and 0xFF match ':', '\' and 0x7F in the same way. A check that masked
      // that bit away would refuse them.
      for (const Special& sp : specials) {
        std::string v(n, 'a');
        v[at] = char(sp.byte);
        auto r = check_identifier_chars(v, "Group ID segment");
        ASSERT_EQ(r.ok(), !sp.kind) << "byte " << int(sp.byte) << " at " << at << " of " << n;
        if (sp.kind) {
          EXPECT_EQ(r.error().kind, *sp.kind) << int(sp.byte) << " at " << at;
        }
      }
    }
  }
  // The character rules alone have no length limit.
  EXPECT_TRUE(check_identifier_chars(std::string(5000, 'a'), "Group ID segment").ok());
  // The label passed in opens the message, so one rule serves several kinds of ID.
  EXPECT_EQ(validate_identifier("", kAppIdLabel).error().message(), "App ID cannot be empty");
}

}  // namespace
}  // namespace brenvik
