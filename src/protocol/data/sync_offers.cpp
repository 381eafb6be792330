// DataSync: version offers, sent and received.
#include "datastore/catch_up.h"
#include "datastore/data_layer.h"
#include "datastore/names.h"
#include "datastore/sync_versions.h"
#include "protocol/data/data_capabilities.h"
#include "protocol/data/data_events.h"
#include "protocol/data/data_sync.h"
#include "protocol/records/sync_body.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik {

namespace {

// Tells peers which version of each document this device holds, and acts on what they tell it. An
// outgoing offer gathers versions, removals and interest, is cut into frames and sent on the
// space's route. An incoming one is worked through in a fixed order: removals, creation of missing
// documents, catch-ups, then the answer. The reply and partial flags keep two devices from
// answering each other without end. Timestamps per key limit how often offers, catch-ups and full
// replies go out.
bool pattern_matches(const std::string& pattern, const std::string& name) {
  // A star counts only at the end, where it makes the rest a prefix: "notes*" matches "notes" and
  // "notes-old", and "*" alone matches every name. Elsewhere it is an ordinary character. The
  // empty test must come first, since back() on an empty string is undefined.
  if (!pattern.empty() && pattern.back() == '*')
    return name.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1));
  return pattern == name;
}
}  // namespace

// ------------------------------------------------------------ sending

bool DataSync::version_offer_due(const std::string& key) {
  // Asking uses up the turn: a true answer also sets the stamp, so a second call within the period
  // returns false. Call it last, when the offer will really be sent.
  const MonoTime now = shared_.clock.monotonic();
  auto it = offer_stamps_.find(key);
  if (it != offer_stamps_.end() && !is_due(it->second, now)) return false;
  offer_stamps_[key] = now;
  return true;
}

void DataSync::offer_versions_to_peer(const std::string& peer, const std::string& cause) {
  // Sends without asking whether an offer is due, but sets the stamp, so a timed offer right
  // afterwards is held back.
  offer_stamps_[peer] = shared_.clock.monotonic();
  send_version_offer(peer, SyncRoute::peer(), cause);
}

// Maps each document to its version token. A null cause keeps a failed listing out of the log. An
// empty map can mean an empty space or a failed listing, and only the failed flag tells them
// apart.
std::map<std::string, std::string> DataSync::document_versions(const std::string& space,
                                                               const char* cause, bool* failed) {
  std::map<std::string, std::string> out;
  auto docs = layer_.list_docs(space);
  if (!docs.ok()) {
    if (cause)
      BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                  {"message", "Could not read document versions"}, {"peer", space},
                  {"cause", cause}, {"error", docs.error().message()});
    if (failed) *failed = true;
    return out;
  }
  for (const std::string& doc : *docs) {
    auto v = layer_.doc_version(space, doc);
    if (!v.ok()) {
      BRENVIK_LOG(
          LogLevel::Warn, datastore::kLogTarget,
          {"message", "Leaving a document out of the version offer: its version cannot be read"},
          {"space", space}, {"doc", doc}, {"error", v.error().message()});
      // One unreadable document does not stop the offer for the others.
      continue;
    }
    out.emplace(doc, std::move(v).value());
  }
  return out;
}

std::map<std::string, std::string> DataSync::removals_for_offer(const std::string& space,
                                                                const SyncRoute& route) {
  // A 1:1 peer gets removals only if it supports the data layer and advertised data version 4.
  // Group spaces skip this test, because there is no single peer to ask about.
  if (route.kind == SyncRoute::Kind::Peer &&
      !(shared_.capabilities.peer_supports_data_layer(space) &&
        shared_.capabilities.peer_advertised_data_version(space, 4)))
    return {};
  if (!layer_.has_storage()) return {};
  auto floors = layer_.removal_floors(space);
  if (!floors.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Could not read this space's removals"}, {"space", space},
                {"error", floors.error().message()});
    return {};
  }
  return std::move(floors).value();
}

std::optional<std::vector<std::string>> DataSync::interest_for_offer(const std::string& space,
                                                                     const SyncRoute& route) {
  // The same rule as for removals, but with data version 5. Leaving the field out differs from
  // sending an empty list: the receiver sends everything when no interest is stated and nothing
  // when the list is empty.
  if (route.kind == SyncRoute::Kind::Peer &&
      !(shared_.capabilities.peer_supports_data_layer(space) &&
        shared_.capabilities.peer_advertised_data_version(space, 5)))
    return std::nullopt;
  return layer_.interest_of(space);
}

void DataSync::send_version_offer(const std::string& space, const SyncRoute& route,
                                  const std::string& cause) {
  bool failed = false;
  datastore::VersionOffer offer;
  offer.docs = document_versions(space, cause.c_str(), &failed);
  // An empty full offer would tell the peer that this device holds no documents, and the peer
  // would answer with a snapshot of each. Sending nothing avoids that.
  if (failed) return;
  offer.gone = removals_for_offer(space, route);
  offer.want = interest_for_offer(space, route);
  BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget, {"message", "Offering document versions"},
              {"space", space}, {"cause", cause}, {"docs", uint64_t(offer.docs.size())},
              {"gone", uint64_t(offer.gone.size())});
  send_offer_frames(space, route, offer, false, false);
}

void DataSync::send_offer_frames(const std::string& space, const SyncRoute& route,
                                 const datastore::VersionOffer& offer, bool reply, bool partial) {
  // The flags sent are those of each cut piece, not the arguments, since one piece of a split
  // offer need not list every document.
  for (auto& frame : datastore::cut_offer(offer, reply, partial)) {
    SyncBody body{SyncBody::Versions{frame.reply, frame.partial, std::move(frame.part.docs),
                                     std::move(frame.part.gone), std::move(frame.part.want)}};
    send_sync_frame(space, route, body);
  }
}

void DataSync::announce_space_change(const std::string& space,
                                     const std::optional<std::string>& origin,
                                     std::string_view cause) {
  // Without a route there is nobody to tell. A 1:1 space goes through offer_versions_to_peer and
  // so sets its offer stamp; a group offer sets none.
  auto route = route_for_space(space, origin);
  if (!route) return;
  if (route->kind == SyncRoute::Kind::Peer)
    offer_versions_to_peer(space, std::string(cause));
  else
    send_version_offer(space, *route, std::string(cause));
}

void DataSync::push_local_delta(const std::string& space, const std::string& doc, ByteView delta,
                                const std::optional<std::string>& origin) {
  auto route = route_for_space(space, origin);
  if (!route) return;
  // Only a change without an origin counts as a commit for the quiet period.
  if (!origin) {
    QuietCommits& q = quiet_commits_[space];
    // Each commit pushes the deadline back: commits at second 0 and second 1 leave it at 1 +
    // kQuietCommitSecs. The set gathers the documents touched meanwhile, each one once.
    q.deadline = shared_.clock.monotonic() + std::chrono::seconds(kQuietCommitSecs);
    q.docs.insert(doc);
  }
  if (delta.size() <= datastore::kInlineBlobLimit) {
    SyncBody body{SyncBody::Delta{doc, base64_encode(delta)}};
    send_sync_frame(space, *route, body);
    return;
  }
  BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
              {"message", "Change too large to push inline; offering versions instead"},
              {"space", space}, {"doc", doc}, {"bytes", uint64_t(delta.size())});
  // The offer starts the ordinary exchange: the peer's reply shows its older version, and
  // catch_up_doc then picks a delta or a snapshot.
  announce_space_change(space, origin, "oversized_delta");
}

void DataSync::offer_to_peer_when_due(const std::string& peer, std::string_view cause) {
  // Capability is tested first, so a peer that cannot sync does not use up its offer turn.
  if (shared_.capabilities.peer_supports_data_layer(peer) && version_offer_due(peer))
    offer_versions_to_peer(peer, std::string(cause));
}

void DataSync::offer_stored_peer_spaces(std::string_view cause) {
  auto spaces = layer_.list_spaces();
  if (!spaces.ok()) return;
  // A 1:1 space bears its peer's id, so the space name is what the capability test is asked about.
  // Spaces that fail it are passed over.
  for (const std::string& space : *spaces)
    if (shared_.capabilities.peer_supports_data_layer(space) && version_offer_due(space))
      offer_versions_to_peer(space, std::string(cause));
}

// ---------------------------------------------------------- receiving

void DataSync::send_full_reply(const std::string& space, const SyncRoute& route) {
  datastore::VersionOffer offer;
  // Sent with reply set and partial clear: the peer does not answer with a full reply of its own,
  // but may take a document missing from the list as one we lack.
  offer.want = interest_for_offer(space, route);
  offer.docs = document_versions(space, nullptr, nullptr);
  offer.gone = removals_for_offer(space, route);
  send_offer_frames(space, route, offer, true, false);
}

bool DataSync::catch_up_allowed(const std::string& key, const std::string& doc,
                                const std::optional<std::string>& offered) {
  const MonoTime now = shared_.clock.monotonic();
  // One entry per key and document, holding only the last version answered. Version A is served, A
  // again within the period is skipped, B is served at once, and a return to A is served too. A
  // missing version compares like any other value, so repeated offers that lack the document are
  // held back as well.
  auto [it, fresh] = catch_up_memo_.try_emplace(key + kKeyJoin + doc);
  if (!fresh && !is_due(it->second.at, now) && it->second.offered == offered) {
    ++counters_.catch_ups_skipped;
    BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                {"message", "Catch-up already sent for this version within the offer period"},
                {"key", key}, {"doc", doc});
    return false;
  }
  it->second = CatchUpStamp{now, offered};
  return true;
}

void DataSync::apply_offered_removal(const std::string& space, const std::string& doc,
                                     const std::string& floor_text) {
  // Each check drops only this one removal; the caller goes on with the next. The cheap tests on
  // name and length come before decoding.
  if (!datastore::validate_name(doc).ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "A removal names an invalid document"}, {"space", space}, {"doc", doc});
    return;
  }
  if (floor_text.size() > kMaxFloorTextBytes) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Oversized removal floor in a sync frame"}, {"space", space},
                {"doc", doc});
    return;
  }
  // A removal can name a document this device never had, so it has to pass the ceiling like a new
  // document.
  if (!layer_.space_admits_document(space, doc)) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Space is at its document ceiling; ignoring a removal for a new name"},
                {"space", space}, {"doc", doc}, {"cap", uint64_t(datastore::kSpaceDocCeiling)});
    return;
  }
  auto floor = base64_decode(floor_text);
  if (!floor.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Undecodable removal floor in a sync frame"}, {"space", space},
                {"doc", doc}, {"error", codec_error_message(floor.error())});
    return;
  }
  auto applied = layer_.apply_peer_removal(space, doc, *floor);
  if (!applied.ok()) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "Could not apply a removal from a peer"}, {"space", space},
                {"doc", doc}, {"error", applied.error().message()});
    return;
  }
  // The host hears only of a removal that really deleted the document here; other outcomes just
  // reach the log.
  if (applied->outcome == datastore::RemovalOutcome::Deleted)
    events_.raise(event::DataDocRemoved{space, doc, DocRemovalOrigin::Peer});
  BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget, {"message", "Applied a removal from a peer"},
              {"space", space}, {"doc", doc},
              {"outcome", datastore::removal_outcome_name(applied->outcome)});
}

void DataSync::receive_version_offer(const std::string& space, const SyncRoute& route, bool reply,
                                     bool partial, std::optional<std::vector<std::string>> want,
                                     const std::map<std::string, std::string>& docs,
                                     const std::map<std::string, std::string>& gone) {
  // 1. Interest patterns: the first 32 are read.
  if (want && want->size() > kMaxInterestPatterns) {
    BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                {"message", "A version offer declares more interest patterns than are read"},
                {"space", space}, {"patterns", uint64_t(want->size())});
    // The list is cut, not refused, so the rest of the offer still counts. A document matched only
    // by a dropped pattern is not caught up in this round.
    want->resize(kMaxInterestPatterns);
  }
  // 2. Removals first, so a deleted document is judged as new below.
  for (const auto& [doc, floor] : gone) apply_offered_removal(space, doc, floor);

  // 3. Ours.
  std::map<std::string, std::string> ours = document_versions(space, nullptr, nullptr);
  // Holds only the documents made in step 4, for the short answer at the end.
  std::map<std::string, std::string> created;

  // 4. Documents the peer holds and this device wants but lacks.
  for (const auto& [doc, theirs] : docs) {
    // Documents already held are compared in step 5; this loop deals only with names that are new
    // here.
    if (ours.contains(doc)) continue;
    if (!datastore::validate_name(doc).ok()) continue;
    // Skipped only when the removal floor provably includes the offered version. An undecodable
    // token, no floor or a failed comparison lets the document go on to the tests below.
    if (auto bytes = base64_decode(theirs); bytes.ok())
      if (auto floor = layer_.removal_floor(space, doc))
        if (auto covered = datastore::version_includes(*floor, *bytes); covered.ok() && *covered) {
          BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                      {"message", "Ignoring an offer of content a removal covers"},
                      {"space", space}, {"doc", doc});
          continue;
        }
    if (!layer_.interest_matches(space, doc)) {
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Not creating a document outside this space's interest"},
                  {"space", space}, {"doc", doc});
      continue;
    }
    if (!layer_.space_admits_document(space, doc)) {
      BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                  {"message", "Space is at its document ceiling; ignoring the rest of the offer"},
                  {"space", space}, {"cap", uint64_t(datastore::kSpaceDocCeiling)});
      // Each name that gets this far would be a new document, so the later ones would meet the
      // same ceiling. Documents already held are still served in step 5.
      break;
    }
    if (!layer_.create_doc(space, doc).ok()) continue;
    auto version = layer_.doc_version(space, doc);
    if (!version.ok()) {
      BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                  {"message", "Created a document from an offer but cannot read its version"},
                  {"space", space}, {"doc", doc}, {"error", version.error().message()});
      continue;
    }
    // The copy into ours must come before the move into created. Being in ours also keeps step 5
    // from overlooking the new document.
    ours.emplace(doc, *version);
    created.emplace(doc, std::move(version).value());
  }

  // 5. Catch-up, at most once per offered version and key within the period.
  const std::string key = gate_key(space, route) + kKeyJoin + space;
  for (const auto& [doc, our_version] : ours) {
    // An empty list means the peer wants nothing, while no list at all means it wants everything.
    if (want && want->empty()) continue;
    if (want && std::none_of(want->begin(), want->end(),
                             [&](const std::string& p) { return pattern_matches(p, doc); }))
      continue;
    auto it = docs.find(doc);
    if (it != docs.end()) {
      // Equal tokens mean equal versions, so the common case ends without decoding or touching the
      // catch-up memo.
      if (it->second == our_version) continue;
      auto bytes = base64_decode(it->second);
      if (!bytes.ok()) {
        BRENVIK_LOG(LogLevel::Warn, kDataSyncLogTarget,
                    {"message", "Undecodable version token in a sync frame"}, {"space", space},
                    {"doc", doc}, {"error", codec_error_message(bytes.error())});
        continue;
      }
      // Asked only once the token has decoded, so a garbled one does not take the memo entry for
      // this document.
      if (!catch_up_allowed(key, doc, it->second)) continue;
      catch_up_doc(space, route, doc, std::move(bytes).value());
    } else if (!partial) {
      // A full offer lists all the peer has, so a missing name means the peer lacks the document
      // and gets a snapshot. A partial offer says nothing about the names it leaves out.
      if (!catch_up_allowed(key, doc, std::nullopt)) continue;
      catch_up_doc(space, route, doc, std::nullopt);
    }
  }

  // 6. Answer: a full reply at most once per period and key; one owed reply
  //    goes out when the period ends.
  if (!reply) {
    const MonoTime now = shared_.clock.monotonic();
    auto [slot, inserted] = inbound_.try_emplace(key);
    InboundGate& gate = slot->second;
    // The first offer for a key, or one after the period has passed, is answered now. With three
    // offers inside one period, the first gets the reply and the other two together leave a single
    // one owed.
    if (inserted || is_due(gate.replied_at, now)) {
      gate.replied_at = now;
      gate.owed = false;
      gate.route = route;
      send_full_reply(space, route);
    } else {
      ++counters_.replies_deferred;
      gate.owed = true;
      // The newest route replaces the earlier one, so the owed reply follows the latest offer.
      gate.route = route;
      BRENVIK_LOG(LogLevel::Debug, kDataSyncLogTarget,
                  {"message", "Offer inside the reply period; the full reply is owed"},
                  {"space", space}, {"key", key});
    }
    // The full reply already covers the documents created above, so the short answer below is only
    // for an offer that was itself a reply.
    return;
  }
  datastore::VersionOffer answer;
  answer.docs = std::move(created);
  // The peer sees versions of the new documents that differ from its own and sends their content.
  // Marked as a reply, the frame draws no further full reply, and marked as partial it does not
  // make unlisted documents look missing here.
  send_offer_frames(space, route, answer, true, true);
}

}  // namespace brenvik
