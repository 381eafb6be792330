// Names of what a frame handed to the host carried: the host passes the key
// back unchanged with its verdict.
#pragma once

#include <string>
#include <string_view>

namespace brenvik::nostr {

inline constexpr std::string_view kKeyPackagePrefix = "__nostr_kp__:";
inline constexpr std::string_view kDiscoveryPrefix = "__nostr_disc__:";
inline constexpr std::string_view kDeletionPrefix = "__nostr_del__:";

struct ConfirmationKey {
  enum class Kind { Message, KeyPackage, Discovery, Deletion };
  Kind kind;
  // Slot id, discovery tag or deletion event id; the message id for Message.
  std::string value;
};

// By the exact, case-sensitive prefixes; a key that is only a prefix
// carries an empty value.
ConfirmationKey classify_confirmation_key(std::string_view key);

}  // namespace brenvik::nostr
