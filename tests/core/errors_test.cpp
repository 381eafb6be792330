/*
 * Checks that error objects and the identifier validator produce exact message strings. Both tests
 * are table driven: the first pairs messages already built by the error factories with the
 * expected literals, the second runs each input through the validator and compares either success
 * or the full text. The comparison is on whole strings, so a change of wording, punctuation or
 * number formatting in the core code fails here and needs the table changed with it.
 */
#include <gtest/gtest.h>

#include "core/errors.h"
#include "core/identifier.h"
#include "core/sealed_error.h"

namespace brenvik {
namespace {

TEST(ErrorTexts, EveryVariantShowsItsFixedTextAndValue) {
  // The texts are stored as std::string, so they outlive the temporary errors they come from.
  // Numeric arguments must come out as decimal digits, 0 and 255 included, and 4294967296 is 2^32,
  // which would print as 0 if the value were narrowed to 32 bits. The two other() factories add no
  // prefix, so an empty argument gives an empty message. A CoreError wrapped in a TransportError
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
  // EXPECT rather than ASSERT lets the loop go on, so one run reports every text that differs.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Identifier, RulesInOrderWithLabelledMessages) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL in the middle and would
    // otherwise end after its first byte.
    std::string value;
    const char* want;  // nullptr: passes
  };
  // The rows sit on the edges of the rules. 256 bytes pass and 257 fail; only the exact values "."
  // and ".." are refused, so "..." and ".a" pass. Bytes 0x1f and 0x7f count as control characters,
  // while 0x20, '~' (0x7e) and bytes from 0x80 up do not, which lets UTF-8 text through.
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
      // ASSERT stops the test here, since error() is read next and a result that succeeded has no
      // error to compare.
      ASSERT_FALSE(r.ok()) << c.value;
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  // The character rules alone have no length limit.
  EXPECT_TRUE(check_identifier_chars(std::string(5000, 'a'), "Group ID segment").ok());
  // The label passed in forms the start of the message, so the same rule reads "App ID" here and
  // "User ID" above.
  EXPECT_EQ(validate_identifier("", kAppIdLabel).error().message(), "App ID cannot be empty");
}

}  // namespace
}  // namespace brenvik
