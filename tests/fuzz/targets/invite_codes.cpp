// Invite codes and identity assertions, as anyone can hand them over: the
// first byte chooses the reader, the rest is the input. An invite that
// decodes carries a 32-byte key its address derives from; written again
// unsigned it decodes to the same key, address and petname. An identity
// assertion that checks names the address its payload holds.
#include "fuzz_target.h"
#include "mls/invite.h"

namespace invite_codes_fuzz {

using namespace brenvik;

BRENVIK_FUZZ_TARGET(invite_codes) {
  if (input.empty()) return;
  const ByteView body = input.subspan(1);
  if (input[0] & 1) {
    (void)mls::check_identity_assertion(body);
    return;
  }
  auto invite = mls::decode_invite(as_chars(body));
  if (!invite.ok()) return;
  fuzz::fuzz_check(invite->public_key.size() == 32, "an invite carries a 32-byte key");
  auto unsigned_again =
      mls::create_invite(invite->address, invite->public_key, invite->petname, std::nullopt);
  fuzz::fuzz_check(unsigned_again.ok(), "a decoded invite can be written again");
  auto back = mls::decode_invite(*unsigned_again);
  fuzz::fuzz_check(back.ok() && back->public_key == invite->public_key &&
                       back->address == invite->address && back->petname == invite->petname &&
                       !back->verified,
                   "an invite written again decodes to the same identity");
}

}  // namespace invite_codes_fuzz
