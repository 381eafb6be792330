// Username resolution: a lookup waits until the host pulls its query, the
// query's discovery records are decoded and verified into at most one claim
// per author, and exactly one username_resolved answers it: when the relays
// finish, after 30 s, when a newer resolution displaces it, or at stop.
#include <algorithm>

#include "message_model/address.h"
#include "message_model/username.h"
#include "nostr/nostr_transport.h"
#include "protocol/nostr/nostr_discovery.h"
#include "protocol/nostr/nostr_discovery_env.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/log.h"

namespace brenvik {

// Returns true only when a new lookup was queued; false means this name is already being looked
// up. The start noted in waiting_ is what later lets the lookup be pulled, timed out or answered
// at stop.
Result<bool, ProtocolError> UsernameResolver::resolve_username(NostrDiscoveryEnv& core,
                                                               std::string_view username) {
  auto normalized = normalize_username(username);
  if (!normalized.ok())
    return Err(
        ProtocolError::invalid_input("Not a resolvable username: " + normalized.error().message()));
  auto transport = core.nostr_transport();
  if (!transport || !transport->username_discovery_enabled())
    return Err(ProtocolError::invalid_config(std::string(kDisabledText)));
  BRENVIK_TRY(LifecycleState lifecycle, core.lifecycle());
  if (lifecycle != LifecycleState::Running) return Err(ProtocolError::not_started());
  const std::string& name = *normalized;
  // A lookup sits in waiting_ under its name until its query is pulled, then in resolutions_ under
  // the query id, so the second check has to scan by username.
  if (waiting_.contains(name)) return false;
  for (const auto& [id, r] : resolutions_)
    if (r.username == name) return false;
  switch (transport->queue_username_lookup(name)) {
    case nostr::UsernameLookupQueued::Queued:
      waiting_[name] = core.clock().monotonic();
      return true;
    case nostr::UsernameLookupQueued::AlreadyQueued:
      return false;
    case nostr::UsernameLookupQueued::Disabled:
      return Err(ProtocolError::invalid_config("Username discovery is disabled"));
    case nostr::UsernameLookupQueued::Full:
      return Err(
          ProtocolError::invalid_state("Too many username lookups in flight; retry shortly"));
  }
  return false;
}

void UsernameResolver::nostr_get_next_query(NostrDiscoveryEnv& core, const std::string& query_id,
                                            const std::string& username) {
  // The erase is also the test: a name no longer in waiting_ already has its answer, and opening a
  // resolution for it would lead to a second one.
  if (waiting_.erase(username) == 0) {
    BRENVIK_LOG(
        LogLevel::Debug, kNostrDiscoveryLogTarget,
        {"message", "Discovery query minted for an already-answered request; not accumulating"},
        {"query_id", query_id});
    return;
  }
  // At the limit the oldest resolution is answered with what it has, which frees its slot. When
  // two started at the same clock reading, the insertion counter in order decides.
  if (resolutions_.size() >= kMaxResolutions) {
    auto oldest = std::min_element(resolutions_.begin(), resolutions_.end(),
                                   [](const auto& a, const auto& b) {
                                     if (a.second.started != b.second.started)
                                       return a.second.started < b.second.started;
                                     return a.second.order < b.second.order;
                                   });
    finish_username_resolution(core, std::string(oldest->first));
  }
  // Without this flush the emplace below would keep the old resolution under this id and drop the
  // new one, leaving its username without an answer.
  if (resolutions_.contains(query_id)) {
    BRENVIK_LOG(LogLevel::Warn, kNostrDiscoveryLogTarget,
                {"message", "Discovery query id collision; flushing the resolution it displaces"},
                {"query_id", query_id});
    finish_username_resolution(core, query_id);
  }
  Resolution r;
  r.username = username;
  // The timeout starts afresh here: a lookup pulled after 20 s of waiting can still collect
  // records for the full 30 s.
  r.started = core.clock().monotonic();
  r.order = next_order_++;
  resolutions_.emplace(query_id, std::move(r));
}

void UsernameResolver::on_discovery_record(const std::string& query_id, const std::string& author,
                                           ByteView plaintext) {
  auto it = resolutions_.find(query_id);
  if (it == resolutions_.end()) {
    BRENVIK_LOG(LogLevel::Debug, kNostrDiscoveryLogTarget,
                {"message", "Discovery record for an unknown resolution"}, {"query_id", query_id});
    return;
  }
  Resolution& r = it->second;
  auto bump = [](uint32_t& v) {
    if (v < UINT32_MAX) ++v;
  };
  auto document = mls::parse_discovery_record(plaintext);
  if (!document.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kNostrDiscoveryLogTarget,
                {"message", "Undecodable discovery record"}, {"error", document.error().message()});
    bump(r.rejected);
    return;
  }
  // A retraction holds for the rest of this resolution in whichever order the records arrive: it
  // removes a claim that came earlier, and the author's entry in retracted stops one that comes
  // later.
  if (std::holds_alternative<mls::DiscoveryTombstone>(*document)) {
    r.claims.erase(author);
    r.retracted.insert(author);
    return;
  }
  mls::DiscoveryRecordV1& record = std::get<mls::DiscoveryRecordV1>(*document);
  if (r.retracted.contains(author)) {
    BRENVIK_LOG(LogLevel::Debug, kNostrDiscoveryLogTarget,
                {"message", "Discovery record from an author that has retracted; ignoring"});
    return;
  }
  auto author_key = hex_decode(author);
  if (!author_key.ok()) {
    bump(r.rejected);
    return;
  }
  // Verification runs against the username looked up and the decoded author key, and has to pass
  // before the record may replace or join the claims.
  if (auto v = mls::verify_discovery_record(record, r.username, *author_key); !v.ok()) {
    BRENVIK_LOG(LogLevel::Debug, kNostrDiscoveryLogTarget, {"message", "Discovery record refused"},
                {"error", v.error().message()});
    bump(r.rejected);
    return;
  }
  // Looked up before the ceiling is tested, so an author already held can still update its claim
  // when the table is full.
  auto existing = r.claims.find(author);
  if (existing != r.claims.end()) {
    // Same author: the newer claim wins, a tie keeps the first.
    if (existing->second.issued_at_ms < record.issued_at_ms) existing->second = std::move(record);
    return;
  }
  if (r.claims.size() < kMaxClaims) {
    r.claims.emplace(author, std::move(record));
    return;
  }
  BRENVIK_LOG(LogLevel::Debug, kNostrDiscoveryLogTarget,
              {"message", "Username resolution at its claim ceiling; ignoring the rest"});
  // Counts ignored records, not authors: two records of one author past the ceiling add 2.
  bump(r.truncated);
}

void UsernameResolver::emit_answer(NostrDiscoveryEnv& core, const Resolution& r, bool now) {
  event::UsernameResolved e;
  e.username = r.username;
  for (const auto& [author, c] : r.claims)
    e.claims.push_back(
        ResolvedClaim{encode_address(c.address), base64_encode(c.pubkey), int64_t(c.issued_at_ms)});
  e.rejected = r.rejected;
  e.truncated = r.truncated;
  if (now)
    core.emit_event(std::move(e));
  else
    core.emit_or_defer_event(std::move(e));
}

// Taking the resolution out of the map before emitting keeps the answer single: a later finish for
// the same id finds nothing and returns.
void UsernameResolver::finish_username_resolution(NostrDiscoveryEnv& core,
                                                  const std::string& query_id) {
  auto it = resolutions_.find(query_id);
  if (it == resolutions_.end()) return;
  Resolution r = std::move(it->second);
  resolutions_.erase(it);
  emit_answer(core, r);
}

// Answers a lookup that has no resolution yet, so the event carries no claims. username must not
// refer to a key of waiting_: the erase destroys that key while the name is still needed
// afterwards, so the callers pass a copy.
void UsernameResolver::answer_lookup_empty(NostrDiscoveryEnv& core, const std::string& username,
                                           std::string_view log_line, bool now) {
  BRENVIK_LOG(LogLevel::Debug, kNostrDiscoveryLogTarget, {"message", log_line},
              {"username", username});
  waiting_.erase(username);
  if (auto t = core.nostr_transport()) t->cancel_username_lookup(username);
  event::UsernameResolved e;
  e.username = username;
  if (now)
    core.emit_event(std::move(e));
  else
    core.emit_or_defer_event(std::move(e));
}

void UsernameResolver::expire_username_resolutions(NostrDiscoveryEnv& core) {
  if (resolutions_.empty() && waiting_.empty()) return;
  const MonoTime now = core.clock().monotonic();
  // A start at or after now counts as not expired, and so does an age of exactly kTimeout.
  auto expired = [&](MonoTime since) { return now > since && now - since > kTimeout; };
  // The ids are collected first because finishing erases from resolutions_, which would invalidate
  // the iterator of the running loop. The names in waiting_ are handled the same way.
  std::vector<std::string> due;
  for (const auto& [id, r] : resolutions_)
    if (expired(r.started)) due.push_back(id);
  for (const std::string& id : due) {
    BRENVIK_LOG(LogLevel::Debug, kNostrDiscoveryLogTarget,
                {"message", "Username resolution timed out; emitting what it has"},
                {"query_id", id});
    finish_username_resolution(core, id);
  }
  std::vector<std::string> stale;
  for (const auto& [name, since] : waiting_)
    if (expired(since)) stale.push_back(name);
  for (const std::string& name : stale)
    answer_lookup_empty(core, name,
                        "Username lookup never reached a relay; emitting an empty answer");
}

// Empties both tables at stop and passes now, so the answers go out whatever the lifecycle. Each
// pass starts again at begin(), since answering removes the element it was given.
void UsernameResolver::answer_all(NostrDiscoveryEnv& core) {
  while (!resolutions_.empty()) {
    const std::string id = resolutions_.begin()->first;
    BRENVIK_LOG(LogLevel::Debug, kNostrDiscoveryLogTarget,
                {"message", "Protocol stopping; emitting what this resolution has"},
                {"query_id", id});
    auto it = resolutions_.begin();
    Resolution r = std::move(it->second);
    resolutions_.erase(it);
    emit_answer(core, r, /*now=*/true);
  }
  while (!waiting_.empty())
    answer_lookup_empty(core, std::string(waiting_.begin()->first),
                        "Protocol stopping; answering a lookup that never reached a relay",
                        /*now=*/true);
}

}  // namespace brenvik
