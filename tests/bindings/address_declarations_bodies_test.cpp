// The address-declaration bodies of the facade: the four reports reach the
// host as security_warning events (and still run on a poisoned `inner`), and
// gateway_address_declaration gives the host a proof it can check, or the
// interface error of each refusal.
#include <gtest/gtest.h>

#include "facade_fixture.h"
#include "mls/identity.h"
#include "mls_host_stores.h"
#include "sealed/canonical_payload.h"

namespace brenvik::ffi::testing {
namespace address_declarations_bodies_test {

// Gives each test a fresh device named alice on a manual clock, so waiting periods are crossed by
// advancing time instead of sleeping.
class AddressDeclarationBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    // The stores are reached through static calls, not through the fixture, so they are emptied
    // before each test.
    HandleStores::data().clear();
    HandleStores::register_all();
  }
  // (reason_code, peer_id) of every queued security warning.
  std::vector<std::pair<std::string, std::string>> warnings() {
    std::vector<std::pair<std::string, std::string>> out;
    // Draining takes events of every type off the queue, so each call sees only the warnings
    // raised since the previous drain.
    for (const auto& e : of_type(dev.drain_events(), "security_warning"))
      out.emplace_back(e.at("reason_code").get<std::string>(), e.at("peer_id").get<std::string>());
    return out;
  }

  // Declared before the device, which is built with it: members are constructed in this order and
  // destroyed in reverse.
  ManualClock clock;
  Device dev{"alice", clock};
};

TEST_F(AddressDeclarationBodies, ReportsBecomeSecurityWarnings) {
  init_mls(dev, 30);
  // Drops what the set-up queued, so that the checks below start from an empty queue.
  dev.drain_events();
  using W = std::vector<std::pair<std::string, std::string>>;
  body::brenvikprotocol_internet_address_declared(*dev, dev.id);
  body::brenvikprotocol_reticulum_address_declared(*dev, dev.id);
  EXPECT_TRUE(warnings().empty()) << "our own address";
  body::brenvikprotocol_internet_address_declared(*dev, "brv1someoneelse");
  // A refusal names no other peer, so its warning carries the device's own id; the reason text is
  // not part of the compared pair.
  body::brenvikprotocol_internet_address_declaration_refused(*dev, "busy");
  body::brenvikprotocol_reticulum_address_declared(*dev, "brv1someoneelse");
  body::brenvikprotocol_reticulum_address_declaration_refused(*dev, "busy");
  EXPECT_EQ(warnings(), (W{{"RELAY_ADDRESS_BINDING_MISMATCH", "brv1someoneelse"},
                           {"RELAY_ADDRESS_DECLARATION_REFUSED", dev.id},
                           {"GATEWAY_ADDRESS_BINDING_MISMATCH", "brv1someoneelse"},
                           {"GATEWAY_ADDRESS_DECLARATION_REFUSED", dev.id}}));
  // The gateway's events wait 300 s; the relay's never do.
  clock.advance(std::chrono::seconds(299));
  body::brenvikprotocol_reticulum_address_declared(*dev, "brv1someoneelse");
  body::brenvikprotocol_reticulum_address_declaration_refused(*dev, "busy");
  body::brenvikprotocol_internet_address_declaration_refused(*dev, "busy");
  EXPECT_EQ(warnings(), (W{{"RELAY_ADDRESS_DECLARATION_REFUSED", dev.id}}));
  // One more second completes the 300 s since the first gateway reports. The mismatch held back at
  // 299 s must not have restarted the wait, or the next report would stay silent too.
  clock.advance(std::chrono::seconds(1));
  body::brenvikprotocol_reticulum_address_declared(*dev, "brv1someoneelse");
  EXPECT_EQ(warnings(), (W{{"GATEWAY_ADDRESS_BINDING_MISMATCH", "brv1someoneelse"}}));

  // A poisoned `inner` does not stop the reports, but the proof fails.
  (*dev).poison_inner_for_test();
  body::brenvikprotocol_internet_address_declared(*dev, "brv1third");
  EXPECT_EQ(warnings(), (W{{"RELAY_ADDRESS_BINDING_MISMATCH", "brv1third"}}));
  // The challenge has the right length and MLS is set up, so the poisoned lock is the one reason
  // left for a refusal.
  auto r = body::brenvikprotocol_gateway_address_declaration(*dev, Bytes(32, 1));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), InterfaceError::Kind::LockPoisoned);
}

// A new connection to the gateway (perhaps another gateway) has its first
// answers reported at once; a repeated "connected" report changes nothing.
TEST_F(AddressDeclarationBodies, AGatewayReconnectionReportsItsFirstAnswersAtOnce) {
  // The gateway's status reports are taken only on a device with the
  // Reticulum carrier.
  BrenvikProtocolConfig with_gateway = plain_config("alice");
  with_gateway.enable_reticulum = true;
  // Replaces the fixture's device before init_mls, so that the MLS set-up applies to the device
  // with the carrier enabled.
  dev = Device(with_gateway, clock);
  init_mls(dev, 30);
  using W = std::vector<std::pair<std::string, std::string>>;
  ASSERT_TRUE(body::brenvikprotocol_reticulum_status_changed(*dev, true).ok());
  body::brenvikprotocol_reticulum_address_declared(*dev, "brv1someoneelse");
  body::brenvikprotocol_reticulum_address_declaration_refused(*dev, "busy");
  // Discards the first pair of warnings; those two reports are here to start both waiting periods.
  dev.drain_events();
  ASSERT_TRUE(body::brenvikprotocol_reticulum_status_changed(*dev, true).ok());
  body::brenvikprotocol_reticulum_address_declared(*dev, "brv1someoneelse");
  EXPECT_TRUE(warnings().empty()) << "still the same connection";
  // The clock does not move in this test, so no waiting period can run out. If both warnings
  // appear again, the disconnection followed by a new connection must have ended the waits.
  ASSERT_TRUE(body::brenvikprotocol_reticulum_status_changed(*dev, false).ok());
  ASSERT_TRUE(body::brenvikprotocol_reticulum_status_changed(*dev, true).ok());
  body::brenvikprotocol_reticulum_address_declared(*dev, "brv1someoneelse");
  body::brenvikprotocol_reticulum_address_declaration_refused(*dev, "busy");
  EXPECT_EQ(warnings(), (W{{"GATEWAY_ADDRESS_BINDING_MISMATCH", "brv1someoneelse"},
                           {"GATEWAY_ADDRESS_DECLARATION_REFUSED", dev.id}}));
}

TEST_F(AddressDeclarationBodies, GatewayProofAndItsErrors) {
  struct Case {
    size_t challenge_len;
    InterfaceError::Kind kind;
    std::string display;
  };
  // Run before MLS is set up. The wrong lengths still give InvalidArgument, which shows that the
  // length is checked first; only the 32-byte challenge gets as far as the MLS error.
  const Case before[] = {
      {31, InterfaceError::Kind::InvalidArgument, "gateway challenge must be 32 bytes, got 31"},
      {33, InterfaceError::Kind::InvalidArgument, "gateway challenge must be 32 bytes, got 33"},
      {32, InterfaceError::Kind::MlsNotInitialized, "MLS not initialized"},
  };
  for (const Case& c : before) {
    auto r = body::brenvikprotocol_gateway_address_declaration(*dev, Bytes(c.challenge_len, 9));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), c.kind) << c.challenge_len;
    // Looks for the text anywhere in the message, so wording around it does not fail the test.
    EXPECT_NE(r.error().display().find(c.display), std::string::npos) << r.error().display();
  }
  init_mls(dev, 40);
  // A short challenge is refused with MLS ready as well, so the length check does not depend on
  // that state.
  auto short_one = body::brenvikprotocol_gateway_address_declaration(*dev, Bytes(31, 9));
  EXPECT_EQ(short_one.error().kind(), InterfaceError::Kind::InvalidArgument);

  Bytes challenge(32, 0xA5);
  auto r = body::brenvikprotocol_gateway_address_declaration(*dev, challenge);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->address, dev.id);
  // Ties the proof to the device's identity key; without this, a signature made with some
  // unrelated key pair would still pass the check below.
  EXPECT_EQ(r->public_key, body::brenvikprotocol_get_identity_public_key(*dev).value());
  // Rebuilds the payload from the device id and the challenge instead of taking it from the reply,
  // so a signature over another address or challenge fails. The call to value() unwraps the
  // result, and the expectation then tests the verdict inside it.
  EXPECT_TRUE(mls::verify_ed25519_signature(
                  r->public_key, gateway_address_payload(dev.id, challenge).value(), r->signature)
                  .value());
}

}  // namespace address_declarations_bodies_test
}  // namespace brenvik::ffi::testing
