/*
 * Matches a key against the three prefixes and strips the one found: "__nostr_kp__:a" gives
 * KeyPackage with "a", while a key without a prefix is kept whole as a message id.
 */
#include "nostr/confirmation_key.h"

namespace brenvik::nostr {

ConfirmationKey classify_confirmation_key(std::string_view key) {
  const struct {
    std::string_view prefix;
    ConfirmationKey::Kind kind;
  } prefixes[] = {{kKeyPackagePrefix, ConfirmationKey::Kind::KeyPackage},
                  {kDiscoveryPrefix, ConfirmationKey::Kind::Discovery},
                  {kDeletionPrefix, ConfirmationKey::Kind::Deletion}};
  for (const auto& p : prefixes)
    if (key.starts_with(p.prefix)) return {p.kind, std::string(key.substr(p.prefix.size()))};
  return {ConfirmationKey::Kind::Message, std::string(key)};
}

}  // namespace brenvik::nostr
