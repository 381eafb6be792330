// The attachment traffic from hostile peers: a sequence of operations read
// from the input drives one AttachmentSync ("me", in group "g" with "p" and
// "q", 1:1 peer of both) through inbound requests, refusals, pieces and media
// transfers, interleaved with its own fetches, answers, clock moves, expiry
// and forgotten peers. Whatever the order, nothing crashes, the tables stay
// within their caps, and every attachment raised as received hashes to the
// hash it was raised for.
#include <array>
#include <set>

#include "data_sync_fakes.h"
#include "datastore/attachment_blob.h"
#include "fuzz_input.h"
#include "fuzz_target.h"
#include "protocol/data/attachments.h"
#include "protocol/data/data_capabilities.h"
#include "protocol/data/data_events.h"
#include "protocol/events/protocol_event.h"
#include "protocol/records/data_purpose_json.h"
#include "protocol/records/sync_body.h"
#include "util/base64.h"

namespace attachment_frames_fuzz {

using namespace brenvik;

// One pool serves as local id, peers, senders and spaces alike, so operations also get mismatched
// roles, such as the group id as a sender or "me" as a peer. Entry 0 is the local id handed over
// in shared(), so it has to stay first.
const std::array<std::string, 4> kIds = {"me", "p", "q", "g"};

// One object stands behind several interfaces, so a change to its state, such as the enabled flag
// or the clock, is seen through each reference to it.
class FuzzAttachmentEnv final : public DataCapabilities,
                                public MapGroupRosters,
                                public AcceptingMediaPath,
                                public DataEvents,
                                public CarriedSnapshots {
 public:
  FuzzAttachmentEnv() { groups["g"] = {"me", "p", "q"}; }
  DataSyncShared shared() { return {clock, kIds[0], *this, *this, *this}; }

  bool data_enabled() const override { return enabled; }
  bool peer_supports_data_layer(const std::string&) const override { return true; }
  bool peer_advertised_data_version(const std::string&, uint8_t) const override { return true; }
  bool peer_data_capable(const std::string&) const override { return true; }
  // Refusing only "q" lets the input reach both answers by its choice of id.
  bool attachment_carriage(const std::string& peer) const override { return peer != "q"; }
  bool lacks_group_carriage(const std::string&) const override { return false; }
  bool key_package_pushed(const std::string&) const override { return false; }
  Result<void, std::string> apply_carried_snapshot(const std::string&, const std::string&,
                                                   Bytes s) override {
    fuzz::fuzz_check(s.size() <= AttachmentSync::kCarriedSnapshotLimit,
                     "a carried snapshot over the record limit is refused");
    return {};
  }
  void raise(ProtocolEvent e) override {
    // Other event kinds pass unchecked. The ok() test comes first because the decoded bytes may be
    // dereferenced only on success.
    if (const auto* r = std::get_if<event::DataAttachmentReceived>(&e.variant())) {
      auto bytes = base64_decode(r->data);
      fuzz::fuzz_check(bytes.ok() && datastore::compute_attachment_hash(*bytes) == r->hash,
                       "received bytes hash to the hash they were raised for");
    }
  }

  bool enabled = true;
  ManualClock clock{1'700'000'000'000'000'000,
                    std::chrono::nanoseconds(std::chrono::seconds(100)).count()};
};

class CountingSender final : public SyncFrameSender {
 public:
  // Serialising each outgoing body runs the JSON writer on whatever the operations produced; the
  // text itself is dropped.
  void send_sync_frame(const std::string&, const SyncRoute&, const SyncBody& body) override {
    (void)write_sync_frame_json(body);
  }
};

BRENVIK_FUZZ_TARGET(attachment_frames) {
  fuzz::InputReader in(input);
  FuzzAttachmentEnv env;
  CountingSender sender;
  AttachmentSync sync(env.shared(), env, env, sender);
  // Known bytes whose hash is in the pool, so that pieces can complete.
  const Bytes known(70000, 'x');
  // The first two are real hashes, of the known bytes and of a single byte 1. The last two are
  // merely 64 characters long, one in lower case and one in upper case.
  const std::array<std::string, 4> hashes = {datastore::compute_attachment_hash(known),
                                             datastore::compute_attachment_hash(Bytes{1}),
                                             std::string(64, 'a'), std::string(64, 'F')};
  auto id = [&] { return kIds[in.u8() % kIds.size()]; };
  // Bytes 0 to 3 take free text from the input as the hash, so malformed ones occur too. The rest
  // pick from the pool: 6 gives 6 % 4 = 2, the string of 'a's.
  auto hash = [&]() -> std::string {
    uint8_t h = in.u8();
    if (h < 4) {
      ByteView raw = in.chunk();
      return std::string(raw.begin(), raw.end());
    }
    return hashes[h % hashes.size()];
  };
  for (int ops = 0; !in.empty() && ops < 2048; ++ops) {
    // The modulus must equal the number of cases, or some operations become unreachable.
    switch (in.u8() % 11) {
      case 0: {
        // Reading into locals fixes the order in which input bytes are used. Calls placed directly
        // in an argument list could run in either order, and a saved input might then replay
        // differently.
        std::string m = id(), h = hash();
        (void)sync.fetch_from("g", m, h);
        break;
      }
      case 1: {
        std::string p = id(), h = hash();
        (void)sync.fetch(p, h);
        break;
      }
      case 2: {
        std::string space = id();
        const bool peer = in.u8() & 1;
        SyncRoute route = peer ? SyncRoute::peer() : SyncRoute::to_member(id());
        std::string h = hash();
        std::optional<std::string> to;
        // The low bit decides whether there is a target and the remaining bits pick it: 5 gives
        // index 2, "q", while 4 gives none.
        if (uint8_t t = in.u8(); t & 1) to = kIds[(t >> 1) % kIds.size()];
        sync.receive_blob_request(space, route, h, to);
        break;
      }
      case 3: {
        std::string space = id(), sender_id = id(), h = hash();
        sync.receive_blob_gone(space, sender_id, h);
        break;
      }
      case 4: {
        std::string space = id(), sender_id = id(), h = hash();
        uint32_t i = in.u8(), n = in.u8();
        // The top byte value stands in for the largest index, which a single byte could not reach.
        // The count stays within 0 to 255, so indexes at or beyond it occur as well.
        if (i == 255) i = 0xFFFFFFFFu;
        std::string blob;
        const uint8_t form = in.u8();
        // Form 0 sends a genuine piece, form 1 valid base64 of arbitrary bytes, form 2 the raw
        // text itself. The modulo only selects which piece to send; the index passed on remains
        // unreduced, so a true piece can arrive under a wrong index.
        if (form % 3 == 0) {
          // A true piece of the known bytes, so that sets can complete.
          auto pieces = datastore::cut_attachment(known);
          blob = base64_encode(pieces[i % pieces.size()]);
        } else {
          ByteView raw = in.chunk();
          blob = form % 3 == 1 ? base64_encode(raw) : std::string(raw.begin(), raw.end());
        }
        sync.receive_blob_chunk(space, sender_id, h, i, n, blob);
        break;
      }
      case 5:
        // Time only moves forward, by up to 65535 seconds a step. Expiry is a separate operation,
        // so others can run between a deadline passing and the sweep.
        env.clock.advance(std::chrono::seconds(in.u16()));
        break;
      case 6:
        sync.expire_fetches();
        break;
      case 7:
        sync.end_fetches_for_peer(id());
        break;
      case 8: {
        std::string p = id();
        const bool attachment = in.u8() & 1;
        ByteView raw = in.chunk();
        // Only the chosen arm is evaluated, so hash() consumes input for attachments alone, after
        // the chunk has been read.
        DataPurpose purpose = attachment ? DataPurpose{DataPurpose::Attachment{hash()}}
                                         : DataPurpose{DataPurpose::Snapshot{"d"}};
        sync.receive_data_transfer(p, purpose, Bytes(raw.begin(), raw.end()));
        break;
      }
      case 9: {
        std::string space = id(), p = id();
        ByteView raw = in.chunk();
        // The hash is computed from these same bytes, so what is provided here matches its hash,
        // even when the chunk is empty.
        Bytes bytes(raw.begin(), raw.end());
        (void)sync.provide(space, p, datastore::compute_attachment_hash(bytes), bytes);
        break;
      }
      case 10:
        env.enabled = !env.enabled;
        break;
    }
    // Checking after each operation, not once at the end, stops the run at the step that broke a
    // cap.
    fuzz::fuzz_check(sync.TEST_fetch_count() <= AttachmentSync::kMaxFetches, "at most 64 fetches");
    fuzz::fuzz_check(sync.TEST_request_count() <= datastore::BlobRequestTable::kMaxEntries,
                     "at most 256 requests");
  }
}

}  // namespace attachment_frames_fuzz
