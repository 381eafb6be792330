// Bodies of the Nostr entries: the host keeps the relay connections; the
// library builds, signs, seals and checks the events. The host reports the
// relays' state, pushes received events, pulls signed frames to publish and
// reports each publication's outcome.
#include <optional>

#include "bindings/error_mapping.h"
#include "bindings/ffi_bodies.h"
#include "bindings/nostr_setup.h"
#include "bindings/protocol_facade.h"
#include "bindings/send_verdict_bridge.h"
#include "protocol/nostr/nostr_component.h"
#include "util/base64.h"
#include "util/log.h"

namespace brenvik::ffi {
namespace {

constexpr std::string_view kNostrName =
    brenvik::kTransportTypeDisplayNames[size_t(brenvik::TransportType::Nostr)];

constexpr std::string_view kLogTarget = "brenvik_protocol_bindings";

std::shared_ptr<nostr::NostrTransport> nostr_of(ProtocolCore& core) {
  return core.nostr_transport();
}

nostr::RandomSource& setup_random() {
  static nostr::RandomSource source;
  return source;
}

}  // namespace

void TEST_set_nostr_setup_random(nostr::RandomSource source) {
  setup_random() = std::move(source);
}

Result<std::shared_ptr<nostr::NostrTransport>, InterfaceError> create_nostr_transport(
    const BrenvikProtocol& self, const ProtocolCore& core, const std::string& derived_address) {
  if (!self.nostr_enabled()) return std::shared_ptr<nostr::NostrTransport>();
  auto t = nostr::NostrTransport::create(derived_address,
                                         nostr::NostrEnv{&core.clock(), setup_random()});
  if (!t.ok())
    return Err(
        InterfaceError::with_message(InterfaceError::Kind::InvalidConfig,
                                     "Failed to create Nostr keypair: " + t.error().message()));
  return std::move(t).value();
}

void wire_nostr_callback(BrenvikProtocol& self,
                         const std::shared_ptr<NostrTransportCallbackProxy>& cb) {
  auto g = self.lock_inner_or_recover();
  auto t = nostr_of(**g);
  if (!t || !cb) return;
  std::shared_ptr<NostrTransportCallbackProxy> held = cb;
  std::weak_ptr<HostCallbackQueue> out = self.host_callback_queue();
  // The transport may signal inside a send, with `inner` held: the call
  // waits in the host callback queue like an event.
  t->set_on_messages_available([held, out] {
    if (auto queue = out.lock()) queue->push([held] { (void)held->on_messages_available(); });
  });
}

namespace body {

void brenvikprotocol_set_nostr_transport_callback(
    BrenvikProtocol& self, std::shared_ptr<NostrTransportCallbackProxy> callback) {
  {
    auto g = write_or_recover(self.transport_callbacks());
    g->nostr = callback;
  }
  wire_nostr_callback(self, callback);
}

Result<void, InterfaceError> brenvikprotocol_nostr_status_changed(BrenvikProtocol& self,
                                                                  bool is_connected) {
  // A device configured without Nostr never has its transport: the report
  // is refused, as the relay's is, instead of telling the host of a switch
  // to a carrier it cannot send on. (With Nostr on, the transport may come
  // only at MLS initialisation; the report is kept and told until then.)
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (!(*g)->config().transports.nostr)
      return Err(InterfaceError::with_message(
          InterfaceError::Kind::InvalidState,
          "the " +
              std::string(brenvik::transport_type_display_name(brenvik::TransportType::Nostr)) +
              " carrier is not enabled on this device"));
  }
  bool previous;
  {
    auto g = self.nostr_state().lock();
    if (self.nostr_state().is_poisoned())
      return Err(InterfaceError::with_message(InterfaceError::Kind::LockPoisoned,
                                              "nostr_state: " + std::string(kPoisonedLockText)));
    previous = *g;
    *g = is_connected;
  }
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (auto t = (*g)->transport(brenvik::TransportType::Nostr))
      t->set_status(is_connected ? TransportStatus::Available : TransportStatus::Disconnected);
  }
  if (is_connected && !previous) {
    BRENVIK_TRY(auto g, self.lock_inner());
    (*g)->flush_outbox();
  }
  // The host hears of a change only, with or without a Nostr transport, as
  // for the relay and the gateway: the switch follows the host's own report
  // of the relays, which a later MLS initialisation does not repeat.
  if (is_connected == previous) return {};
  if (is_connected)
    self.emit_host_event(event::TransportSwitched{std::nullopt, std::string(kNostrName),
                                                  "Connected to Nostr relays"});
  else
    self.emit_host_event(event::TransportSwitched{std::string(kNostrName), "None",
                                                  "Disconnected from Nostr relays"});
  return {};
}

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// What undecodable data looked like, for the debug log: the usual mistakes
// of a host (nothing, the whole relay message, the event object, the
// content still in base64) are named with the right reading; anything else
// is foreign or damaged data, which anyone may publish to a relay under this
// device's routing tag.
std::string_view undecodable_shape(ByteView data) {
  const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
  const size_t first = text.find_first_not_of(" \t\r\n");
  const std::string_view trimmed = first == std::string_view::npos ? "" : text.substr(first);
  if (trimmed.empty()) return "the data is empty";
  if (trimmed.front() == '[' && contains(trimmed, "\"EVENT\""))
    return "the data is a whole relay message; pass the event's content, base64-decoded, with "
           "the event's pubkey";
  if (trimmed.front() == '{' && contains(trimmed, "\"pubkey\"") && contains(trimmed, "\"sig\""))
    return "the data is an event object; pass its content, base64-decoded, with its pubkey";
  if (data.size() % 4 == 0 && base64_decode(text).ok())
    return "the data is still base64 text; pass the event's content base64-decoded";
  return "the data is no message this device can read (foreign, damaged or sealed to another key)";
}

// The shared body of nostr_message_received(_at). Data that does not decode
// is never an error of the call: the transport drops it with its own log
// line, and this body logs what it looked like.
Result<void, InterfaceError> receive_nostr_frame(BrenvikProtocol& self,
                                                 const std::string& nostr_pubkey, Bytes data,
                                                 std::optional<int64_t> created_at) {
  // 1. Unseal.
  {
    auto g = self.lock_inner_or_recover();
    if (auto t = nostr_of(**g)) data = t->unseal_event_payload(nostr_pubkey, std::move(data));
  }
  // 2. Decode once, to learn the sender.
  std::optional<std::string> sender;
  {
    auto g = self.lock_inner_or_recover();
    if (auto t = (*g)->transport(brenvik::TransportType::Nostr)) {
      auto m = t->decode(data);
      if (m.ok()) {
        sender = std::move(m.value().sender);
      } else {
        BRENVIK_LOG(LogLevel::Debug, kLogTarget,
                    {"message", "Dropping an undecodable Nostr frame: " +
                                    std::string(undecodable_shape(data))},
                    {"nostr_pubkey", nostr_pubkey}, {"size", uint64_t(data.size())},
                    {"error", m.error().message()});
      }
    }
  }
  // 3. Hand over.
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    if (auto t = (*g)->transport(brenvik::TransportType::Nostr)) {
      auto r = t->on_data_received(std::move(data));
      if (!r.ok())
        return Err(InterfaceError::with_message(
            InterfaceError::Kind::Transport,
            "Failed to process nostr message: " + r.error().message()));
    }
  }
  // 4. Process, then the watermark for a frame that decoded.
  {
    BRENVIK_TRY(auto g, self.lock_inner());
    (*g)->receive_nostr_frames(sender ? created_at : std::nullopt);
  }
  // 5. Neighbour: the decoded sender, every time.
  if (!sender) {
    BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                {"message", "Undecodable Nostr frame; skipping neighbor discovery"},
                {"nostr_pubkey", nostr_pubkey});
    return {};
  }
  return self.note_neighbor_discovered(*sender, kNostrName, std::nullopt);
}

}  // namespace

Result<void, InterfaceError> brenvikprotocol_nostr_message_received(BrenvikProtocol& self,
                                                                    std::string nostr_pubkey,
                                                                    Bytes data) {
  return receive_nostr_frame(self, nostr_pubkey, std::move(data), std::nullopt);
}

Result<void, InterfaceError> brenvikprotocol_nostr_message_received_at(BrenvikProtocol& self,
                                                                       std::string nostr_pubkey,
                                                                       Bytes data,
                                                                       uint64_t received_at) {
  // The host passes the event's created_at here; a value beyond the signed
  // range cannot be a real event time and is not offered to the watermark.
  std::optional<int64_t> at;
  if (received_at <= uint64_t(std::numeric_limits<int64_t>::max())) at = int64_t(received_at);
  return receive_nostr_frame(self, nostr_pubkey, std::move(data), at);
}

std::optional<NostrOutboundEvent> brenvikprotocol_nostr_get_next_message(BrenvikProtocol& self) {
  {
    if (self.nostr_state().is_poisoned()) warn_lock_recovered(kMutexPoisonedText, "nostr_state");
    auto g = self.nostr_state().lock();
    if (!*g) return std::nullopt;
  }
  auto g = self.lock_inner_or_recover();
  auto t = nostr_of(**g);
  if (!t) return std::nullopt;
  auto r = t->get_next_signed_event();
  if (!r.ok()) {
    BRENVIK_LOG(LogLevel::Error, kLogTarget, {"message", "Failed to create signed Nostr event"},
                {"error", r.error().message()});
    return std::nullopt;
  }
  if (!*r) return std::nullopt;
  nostr::SignedEventFrame& f = **r;
  return NostrOutboundEvent{std::move(f.confirmation_key), std::move(f.event_id),
                            std::move(f.frame)};
}

void brenvikprotocol_nostr_confirm_sent(BrenvikProtocol& self, std::string message_id) {
  // The core first (a Welcome it waits on is settled), then the transport.
  // A core refusal is only logged: the transport must still learn the frame
  // landed, or it would count it failed at its expiry.
  {
    auto g = self.lock_inner_or_recover();
    if (auto r = core_confirm_sent(**g, message_id); !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to apply welcome lifecycle transport confirmation (nostr)"},
                  {"message_id", message_id}, {"error", r.error().message()});
  }
  auto g = self.lock_inner_or_recover();
  if (auto t = (*g)->transport(brenvik::TransportType::Nostr)) t->confirm_sent(message_id);
}

void brenvikprotocol_nostr_send_failed_with_reason(BrenvikProtocol& self, std::string message_id,
                                                   std::optional<std::string> reason) {
  {
    auto g = self.lock_inner_or_recover();
    // The core parks or retries what waits on the message (an outbox entry
    // whose recipient the relays cannot reach, a Welcome) and counts the
    // failure against the peer's Nostr link.
    if (auto r = core_report_send_failed(**g, message_id, reason, brenvik::TransportType::Nostr);
        !r.ok())
      BRENVIK_LOG(LogLevel::Warn, kLogTarget,
                  {"message", "Failed to apply welcome lifecycle transport failure (nostr)"},
                  {"message_id", message_id}, {"error", r.error().message()});
  }
  auto g = self.lock_inner_or_recover();
  if (auto t = (*g)->transport(brenvik::TransportType::Nostr)) t->report_send_failure(message_id);
}

void brenvikprotocol_nostr_send_failed(BrenvikProtocol& self, std::string message_id) {
  brenvikprotocol_nostr_send_failed_with_reason(self, std::move(message_id),
                                                std::string("Nostr transport send failed"));
}

std::optional<std::string> brenvikprotocol_nostr_get_public_key(BrenvikProtocol& self) {
  auto g = self.lock_inner_or_recover();
  auto t = nostr_of(**g);
  if (!t) return std::nullopt;
  return t->public_key_hex();
}

std::optional<std::string> brenvikprotocol_nostr_get_subscription_filter(BrenvikProtocol& self,
                                                                         std::string tag) {
  auto g = self.lock_inner_or_recover();
  auto t = nostr_of(**g);
  if (!t) return std::nullopt;
  auto r = t->subscription_filter(tag);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

// --- resolution queries: the host runs them against its relays ---

std::optional<NostrQuery> brenvikprotocol_nostr_get_next_query(BrenvikProtocol& self) {
  std::optional<nostr::MintedQuery> minted;
  {
    auto g = self.lock_inner_or_recover();
    auto t = nostr_of(**g);
    if (!t) return std::nullopt;
    auto r = t->next_query();
    if (!r.ok()) {
      BRENVIK_LOG(LogLevel::Error, kLogTarget,
                  {"message", "Failed to build a Nostr resolution query"},
                  {"error", r.error().message()});
      return std::nullopt;
    }
    minted = std::move(r).value();
  }
  if (!minted) return std::nullopt;
  if (minted->username) {
    // The resolution is bound before the host can send the request, so no
    // returned event can find it missing.
    auto g = self.lock_inner_or_recover();
    (*g)->bind_username_query(minted->query_id, *minted->username);
  }
  return NostrQuery{std::move(minted->query_id), std::move(minted->request)};
}

Result<void, InterfaceError> brenvikprotocol_nostr_query_event_received(BrenvikProtocol& self,
                                                                        std::string query_id,
                                                                        std::string event_json) {
  Result<nostr::QueryEventOutcome, TransportError> outcome = nostr::QueryEventOutcome{};
  {
    auto g = self.lock_inner_or_recover();
    auto t = nostr_of(**g);
    if (!t) return {};
    outcome = t->accept_query_event(query_id, event_json);
  }
  if (!outcome.ok())
    return Err(
        InterfaceError::with_message(InterfaceError::Kind::Transport, outcome.error().message()));
  if (auto* kp = std::get_if<nostr::KeyPackageRecordHit>(&*outcome)) {
    BRENVIK_TRY(auto g, self.lock_inner());
    auto r = (*g)->nostr_key_package_record(kp->plaintext);
    if (!r.ok()) return Err(to_interface_error(r.error()));
    return {};
  }
  if (auto* record = std::get_if<nostr::DiscoveryRecordHit>(&*outcome)) {
    BRENVIK_TRY(auto g, self.lock_inner());
    (*g)->nostr_discovery_record(query_id, record->author, record->plaintext);
  }
  return {};
}

void brenvikprotocol_nostr_query_completed(BrenvikProtocol& self, std::string query_id) {
  std::optional<std::string> username;
  {
    auto g = self.lock_inner_or_recover();
    auto t = nostr_of(**g);
    if (!t) return;
    username = t->query_completed(query_id);
  }
  if (!username) return;
  auto g = self.lock_inner_or_recover();
  (*g)->finish_username_resolution(query_id);
}

Result<bool, InterfaceError> brenvikprotocol_resolve_username(BrenvikProtocol& self,
                                                              std::string username) {
  BRENVIK_TRY(auto g, self.lock_inner());
  auto r = (*g)->resolve_username(username);
  if (!r.ok()) return Err(to_interface_error(r.error()));
  return *r;
}

}  // namespace body
}  // namespace brenvik::ffi
