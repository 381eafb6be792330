// Welcomes as the MLS layer takes them from any peer: the input is a
// selector byte and a "pending_welcome" record (the JSON a WelcomeMessage is
// kept in). The record is stored under a peer's id and read back through the
// manager; what reads writes back to the same record. Its Welcome then goes
// to the selected road of a device with two key packages (process_welcome,
// join_group, join_session, accept_session_welcome), after the slot check.
// Seeds carry real Welcomes to that device's packages, so that every byte
// reaches staging, the tree and the group checks. A Welcome that joins
// leaves a group the device can describe and send in; the same Welcome
// again changes nothing that breaks either.
#include "fuzz_input.h"
#include "fuzz_support.h"
#include "fuzz_target.h"
#include "mls/pending_welcome.h"

namespace mls_manager_welcome_fuzz {

using namespace brenvik;

BRENVIK_FUZZ_TARGET(mls_manager_welcome) {
  fuzz::InputReader in(input);
  const uint8_t road = in.u8();
  const ByteView record = in.rest();
  auto parsed = mls::read_pending_welcome(record);
  if (parsed.ok()) {
    auto again = mls::read_pending_welcome(as_bytes(mls::write_pending_welcome(*parsed)));
    fuzz::fuzz_check(again.ok() && *again == *parsed, "a pending Welcome reads back as written");
  }
  fuzz::WelcomeReceiver receiver = fuzz::make_welcome_receiver();
  const auto& m = receiver.device.manager;
  fuzz::fuzz_check(m != nullptr, "the receiving device starts");
  const std::string peer = parsed.ok() ? parsed->inviter_id : "peer";
  receiver.device.storage->poke(mls::kPendingWelcomeType, peer, record);
  auto stored = m->pending_welcome(peer);
  fuzz::fuzz_check(stored.ok() == parsed.ok(), "the manager reads the record as the reader does");
  if (!stored.ok() || !*stored) return;
  const WelcomeMessage& welcome = **stored;
  (void)m->verify_welcome_slot(welcome);
  Result<mls::MlsGroupInfo, mls::MlsError> joined = Err(mls::MlsError::not_initialized());
  for (int round = 0; round < 2; ++round) {
    switch (road % 4) {
      case 0:
        joined = m->process_welcome(welcome);
        break;
      case 1:
        joined = m->join_group(welcome);
        break;
      case 2:
        joined = m->join_session(welcome);
        break;
      case 3:
        joined = m->accept_session_welcome(welcome);
        break;
    }
    if (!joined.ok()) break;
    auto info = m->group_info(joined->group_id);
    fuzz::fuzz_check(info.ok() && info->has_value(), "a joined group is stored");
    if (joined->is_session)
      (void)m->session_encrypt(welcome.inviter_id, as_bytes(std::string_view("joined")));
    else
      (void)m->encrypt_group_message(joined->group_id, as_bytes(std::string_view("joined")));
  }
  (void)m->clear_pending_welcome(peer);
  (void)m->list_groups();
  (void)m->list_sessions();
}

}  // namespace mls_manager_welcome_fuzz
