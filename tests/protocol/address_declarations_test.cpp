// The relay's and the gateway's reports of the address a connection is bound
// to: which report is ours, which is a mismatch and which was never declared;
// the gateway's 300 s event allowance (its log lines are never limited); the
// gateway's texts cut to 256 characters; and the signed gateway proof with
// its refusals in order.
#include <gtest/gtest.h>

#include "core_test_support.h"
#include "mls/identity.h"
#include "mls/mls_storage.h"
#include "protocol_core_test_access.h"
#include "sealed/canonical_payload.h"
#include "util/log.h"

namespace brenvik::testing {
namespace address_declarations_test {

using R = SecurityWarningReason;

class AddressDeclarationsTest : public CoreFixture {
 protected:
  void SetUp() override { make_core(); }
  // MLS set up; what its initialisation logged is skipped.
  void init_mls() {
    ASSERT_TRUE(core->restore_protocol_state(storage, nullptr).ok());
    seen_logs = logs.entries().size();
  }
  std::vector<event::SecurityWarning> take_warnings() {
    auto out = events_of<event::SecurityWarning>();
    events.clear();
    return out;
  }
  // The messages (with their fields) logged at `level` since the last call.
  std::vector<std::string> take_logs(LogLevel level) {
    std::vector<std::string> out;
    auto entries = logs.entries();
    for (size_t i = seen_logs; i < entries.size(); ++i)
      if (entries[i].level == level) out.push_back(entries[i].message);
    seen_logs = entries.size();
    return out;
  }
  void advance_s(int64_t s) { clock.advance(std::chrono::seconds(s)); }

  std::shared_ptr<mls::MemoryMlsStorage> storage = std::make_shared<mls::MemoryMlsStorage>();
  ScopedLogCapture logs{LogLevel::Debug};
  size_t seen_logs = 0;
};

constexpr std::string_view kRelayMismatch =
    "relay bound this connection to an address that is not this device's: its frames are "
    "attributed to an identity we cannot prove, so receivers will reject our security-gated "
    "control traffic";
constexpr std::string_view kRelayNeverMade =
    "relay bound this connection to an address while this device has no established identity "
    "to declare: no declaration was sent from here";
constexpr std::string_view kGatewayMismatch =
    "gateway bound this connection to an address that is not this device's: it will attribute "
    "our frames to an identity we cannot prove, and answer presence about an address we do not "
    "hold";
constexpr std::string_view kGatewayNeverMade =
    "gateway bound this connection to an address while this device has no established identity "
    "to declare: no declaration was sent from here";

TEST_F(AddressDeclarationsTest, RelayReportsAreJudgedAgainstTheEstablishedIdentity) {
  // Before the identity exists every binding is "never made", even one of
  // the configured user id.
  const std::string configured = core->local_user_id();
  core->internet_address_declared(configured);
  EXPECT_EQ(take_logs(LogLevel::Warn),
            (std::vector<std::string>{"Relay acknowledged an address declaration this node never "
                                      "made declared=\"" +
                                      configured + "\""}));
  auto w = take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (event::SecurityWarning{configured, R::RelayAddressBindingMismatch,
                                          std::string(kRelayNeverMade)}));

  init_mls();
  events.clear();
  const std::string local = core->local_user_id();
  core->internet_address_declared(local);
  EXPECT_EQ(take_logs(LogLevel::Info),
            (std::vector<std::string>{"Relay bound this connection to our address; frames are "
                                      "attributed by address address=\"" +
                                      local + "\""}));
  EXPECT_TRUE(take_logs(LogLevel::Warn).empty());
  EXPECT_TRUE(take_warnings().empty());

  // Another address, twice in a row: the relay's reports are never limited,
  // and its text is used whole.
  const std::string other(300, 'x');
  for (int i = 0; i < 2; ++i) core->internet_address_declared(other);
  auto warns = take_logs(LogLevel::Warn);
  ASSERT_EQ(warns.size(), 2u);
  EXPECT_EQ(warns[0], "Relay acknowledged an address that is not ours declared=\"" + other +
                          "\" local=\"" + local + "\"");
  w = take_warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[1], (event::SecurityWarning{other, R::RelayAddressBindingMismatch,
                                          std::string(kRelayMismatch)}));

  // A byte-exact comparison: case differs, so not ours.
  std::string upper = local;
  upper[0] = char(std::toupper(upper[0]));
  core->internet_address_declared(upper);
  EXPECT_EQ(take_warnings().size(), 1u);
  EXPECT_EQ(take_logs(LogLevel::Warn).size(), 1u);

  for (int i = 0; i < 2; ++i) core->internet_address_declaration_refused("busy");
  EXPECT_EQ(take_logs(LogLevel::Warn),
            std::vector<std::string>(
                2,
                "Relay refused our address declaration; staying in account-name space "
                "reason=\"busy\""));
  w = take_warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            (event::SecurityWarning{
                local, R::RelayAddressDeclarationRefused,
                "relay refused this connection's address declaration: frames stay attributed by "
                "account name, so new encrypted sessions cannot be established over the relay "
                "until a later connection declares successfully"}));
}

TEST_F(AddressDeclarationsTest, GatewayEventsAreLimitedToOnePer300Seconds) {
  init_mls();
  events.clear();
  const std::string local = core->local_user_id();
  // Our own address is logged and neither consults nor stamps the allowance.
  core->reticulum_address_declared(local);
  EXPECT_EQ(take_logs(LogLevel::Info),
            (std::vector<std::string>{"Gateway bound this connection to our address address=\"" +
                                      local + "\""}));
  struct Step {
    int64_t advance_s;
    const char* declared;  // nullptr: our own address
    bool event;
  };
  const Step steps[] = {
      {1, "brv1other", true},     // t=1: the first mismatch goes out
      {298, "brv1other", false},  // t=299: within the window
      {0, nullptr, false},        // our address again: no event, no stamp
      {2, "brv1third", true},     // t=301: 300 s after the stamp
      {299, "brv1other", false},  // t=600
      {1, "brv1other", true},     // t=601
  };
  for (const Step& s : steps) {
    advance_s(s.advance_s);
    const std::string declared = s.declared ? s.declared : local;
    core->reticulum_address_declared(declared);
    auto warns = take_logs(LogLevel::Warn);
    auto w = take_warnings();
    if (!s.declared) {
      EXPECT_TRUE(warns.empty());
      EXPECT_TRUE(w.empty());
      continue;
    }
    ASSERT_EQ(warns.size(), 1u) << "the log line is written every time";
    EXPECT_EQ(warns[0], "Gateway acknowledged an address that is not ours declared=\"" + declared +
                            "\" local=\"" + local + "\"");
    ASSERT_EQ(w.size(), s.event ? 1u : 0u) << declared << " after " << s.advance_s;
    if (s.event) {
      EXPECT_EQ(w[0], (event::SecurityWarning{declared, R::GatewayAddressBindingMismatch,
                                              std::string(kGatewayMismatch)}));
    }
  }

  // The refusal has its own allowance, untouched by the binding reports.
  core->reticulum_address_declaration_refused("no");
  advance_s(299);
  core->reticulum_address_declaration_refused("no");
  EXPECT_EQ(take_logs(LogLevel::Warn),
            std::vector<std::string>(2,
                                     "Gateway refused our address declaration; the carrier stays "
                                     "unavailable reason=\"no\""));
  auto w = take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (event::SecurityWarning{
                      local, R::GatewayAddressDeclarationRefused,
                      "gateway refused this connection's address declaration: the session can be "
                      "told verdicts but is never a recipient, so the carrier is not offered for "
                      "sending until a later connection declares successfully"}));
  advance_s(1);
  core->reticulum_address_declaration_refused("no");
  EXPECT_EQ(take_warnings().size(), 1u);
}

TEST_F(AddressDeclarationsTest, GatewayTextsAreCutTo256Characters) {
  // Before the identity: "never made", with its own detail. 300 characters,
  // two bytes each: the cut counts characters, not bytes.
  std::string declared;
  for (int i = 0; i < 300; ++i) declared += "\xC3\xA9";
  const std::string cut = declared.substr(0, 512);
  core->reticulum_address_declared(declared);
  EXPECT_EQ(take_logs(LogLevel::Warn),
            (std::vector<std::string>{
                "Gateway acknowledged an address declaration this node never made declared=\"" +
                cut + "\""}));
  auto w = take_warnings();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0], (event::SecurityWarning{cut, R::GatewayAddressBindingMismatch,
                                          std::string(kGatewayNeverMade)}));
  core->reticulum_address_declaration_refused(std::string(300, 'r'));
  EXPECT_EQ(take_logs(LogLevel::Warn),
            (std::vector<std::string>{
                "Gateway refused our address declaration; the carrier stays unavailable reason=\"" +
                std::string(256, 'r') + "\""}));

  // An address whose first 256 characters are ours is ours.
  init_mls();
  events.clear();
  core->reticulum_address_declared(core->local_user_id() + std::string(300, 'z'));
  EXPECT_TRUE(take_warnings().empty()) << "only the cut text is compared";

  struct Case {
    std::string text;
    size_t limit;
    std::string_view expect;
  };
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"a\xE2\x82\xAC"
       "b",
       2, "a\xE2\x82\xAC"},
      {"\x80\x80"
       "ab",
       1,
       "\x80\x80"
       "a"},  // stray continuation bytes never crash
  };
  for (const Case& c : cases)
    EXPECT_EQ(AddressDeclarations::first_chars(c.text, c.limit), c.expect) << c.text;
}

TEST_F(AddressDeclarationsTest, GatewayProofRefusalsInOrderAndAVerifiableSignature) {
  // A wrong length is refused first, before and after MLS is set up.
  for (size_t n : {31u, 33u, 0u}) {
    auto r = core->gateway_address_declaration(Bytes(n, 7));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ProtocolError::Kind::InvalidInput);
    EXPECT_EQ(r.error().message(), "gateway challenge must be 32 bytes, got " + std::to_string(n));
    EXPECT_EQ(r.error().code(), "invalid_request");
  }
  auto none = core->gateway_address_declaration(Bytes(32, 7));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "MLS encryption not initialized");

  init_mls();
  EXPECT_EQ(core->gateway_address_declaration(Bytes(31, 7)).error().kind(),
            ProtocolError::Kind::InvalidInput);
  Bytes challenge(32);
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = uint8_t(i * 7);
  take_logs(LogLevel::Debug);
  const size_t stored_before = storage->size();
  auto proof = core->gateway_address_declaration(challenge);
  ASSERT_TRUE(proof.ok()) << proof.error().message();
  EXPECT_EQ(proof->address, core->local_user_id());
  ASSERT_EQ(proof->public_key.size(), 32u);
  ASSERT_EQ(proof->signature.size(), 64u);
  EXPECT_EQ(mls::derive_user_id_from_public_key(proof->public_key), core->local_user_id());
  Bytes payload = gateway_address_payload(proof->address, challenge).value();
  EXPECT_TRUE(mls::verify_ed25519_signature(proof->public_key, payload, proof->signature).value());
  Bytes other = challenge;
  other[31] ^= 1;
  EXPECT_FALSE(mls::verify_ed25519_signature(proof->public_key,
                                             gateway_address_payload(proof->address, other).value(),
                                             proof->signature)
                   .value())
      << "the proof binds the challenge";
  auto debug = take_logs(LogLevel::Debug);
  EXPECT_NE(
      std::find(debug.begin(), debug.end(),
                "Built a gateway address declaration address=\"" + core->local_user_id() + "\""),
      debug.end());
  EXPECT_EQ(storage->size(), stored_before) << "nothing is stored";

  // A poisoned manager lock is the core's plain-message error.
  auto cell = ProtocolCoreTestAccess::mls_state(*core).manager_handle();
  try {
    auto w = cell->write();
    throw 0;
  } catch (int) {
  }
  auto poisoned = core->gateway_address_declaration(challenge);
  ASSERT_FALSE(poisoned.ok());
  EXPECT_EQ(poisoned.error().message(),
            "MLS lock poisoned: poisoned lock: another task failed inside");
  EXPECT_EQ(poisoned.error().code(), "transport_send_failed");
}

}  // namespace address_declarations_test
}  // namespace brenvik::testing
