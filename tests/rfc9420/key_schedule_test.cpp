/*
 * Checks the key schedule, PSK combination and transcript hashes against the suite-1 cases of
 * public JSON vectors, plus one size check that needs no file. Each vector test loads its cases
 * through suite1 and skips if it gets none. Inputs are decoded from hex, while most results are
 * turned back into hex so that a mismatch prints readably. The epochs of a case form a chain in
 * which each init secret feeds the next derivation, so they must run in file order.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rfc9420/key_schedule.h"
#include "test_support.h"
#include "util/hex.h"

namespace brenvik::rfc9420 {
namespace key_schedule_test {
namespace {

using nlohmann::json;

Bytes hex(const json& j) {
  return *hex_decode(j.get<std::string>());
}
std::string hexs(ByteView b) {
  return hex_encode(b);
}

// Suite-1 cases of a vector file; empty (and the caller skips) when absent.
std::vector<json> suite1(const char* name) {
  std::string text;
  std::vector<json> out;
  if (!brenvik::testing::read_file(brenvik::testing::vectors_dir() / "mls" / name, text))
    return out;
  for (auto& c : json::parse(text))
    if (c["cipher_suite"].get<int>() == 1) out.push_back(c);
  // Also empty when the file was read but holds no suite-1 case, so the caller skips then too.
  return out;
}

TEST(KeySchedule, PublicVectorsEveryEpoch) {
  auto cases = suite1("key-schedule.json");
  if (cases.empty()) GTEST_SKIP() << "key-schedule.json not found";
  for (const auto& c : cases) {
    Bytes group_id = hex(c["group_id"]);
    Bytes init = hex(c["initial_init_secret"]);
    // Counted here and not read from the file. It goes into the group context, so a wrong count
    // would already break the first comparison below.
    uint64_t epoch = 0;
    for (const auto& e : c["epochs"]) {
      GroupContext ctx;
      ctx.cipher_suite = kSuite;
      ctx.group_id = group_id;
      ctx.epoch = epoch;
      ctx.tree_hash = hex(e["tree_hash"]);
      ctx.confirmed_transcript_hash = hex(e["confirmed_transcript_hash"]);
      Bytes ctx_bytes = tls_encode(ctx);
      // Fatal, because these bytes feed the derivation: if they differ, the secrets that depend on
      // them would differ too and hide the real cause.
      ASSERT_EQ(hexs(ctx_bytes), e["group_context"].get<std::string>()) << "epoch " << epoch;

      auto s = derive_epoch_secrets(init, hex(e["commit_secret"]), hex(e["psk_secret"]), ctx_bytes);
      ASSERT_TRUE(s.ok()) << s.error().message();
      // Each name doubles as the JSON key of the expected value. The pointers refer into s, which
      // lives until the end of this iteration.
      const std::pair<const char*, const SecretBytes*> fields[] = {
          {"joiner_secret", &s->joiner_secret},
          {"welcome_secret", &s->welcome_secret},
          {"sender_data_secret", &s->sender_data_secret},
          {"encryption_secret", &s->encryption_secret},
          {"exporter_secret", &s->exporter_secret},
          {"external_secret", &s->external_secret},
          {"confirmation_key", &s->confirmation_key},
          {"membership_key", &s->membership_key},
          {"resumption_psk", &s->resumption_psk},
          {"epoch_authenticator", &s->epoch_authenticator},
          {"init_secret", &s->init_secret},
      };
      for (auto [name, value] : fields)
        EXPECT_EQ(hexs(value->view()), e[name].get<std::string>()) << name << " epoch " << epoch;

      // Derived from the external secret alone, so it tests the step from secret to key pair
      // separately from the schedule.
      auto pub = external_public_key(s->external_secret.view());
      ASSERT_TRUE(pub.ok());
      EXPECT_EQ(hexs(*pub), e["external_pub"].get<std::string>());

      const auto& ex = e["exporter"];
      // The published label is used as its hex text.
      auto exported = mls_exporter(s->exporter_secret.view(), ex["label"].get<std::string>(),
                                   hex(ex["context"]), ex["length"].get<size_t>());
      ASSERT_TRUE(exported.ok());
      EXPECT_EQ(hexs(exported->view()), ex["secret"].get<std::string>()) << "epoch " << epoch;

      // A joiner reaches the same epoch from the joiner secret alone.
      auto joined = derive_epoch_secrets_from_joiner(s->joiner_secret.view(), hex(e["psk_secret"]),
                                                     ctx_bytes);
      ASSERT_TRUE(joined.ok());
      // The commit secret is not passed in because the joiner secret already includes it. The
      // authenticator is derived from the epoch secret, so equal values show both paths met there.
      EXPECT_EQ(joined->epoch_authenticator, s->epoch_authenticator);

      // Copied out because s ends with this iteration while the next epoch starts from this value.
      init = Bytes(s->init_secret.view().begin(), s->init_secret.view().end());
      ++epoch;
    }
    // At least two epochs must have run, otherwise the hand-over of the init secret was never
    // exercised. A single epoch leaves the count at 1 and fails.
    EXPECT_GT(epoch, 1u);
  }
}

TEST(KeySchedule, PskSecretVectors) {
  auto cases = suite1("psk_secret.json");
  if (cases.empty()) GTEST_SKIP() << "psk_secret.json not found";
  size_t with_zero = 0;
  for (const auto& c : cases) {
    std::vector<Bytes> keys;
    std::vector<PskInput> psks;
    // All keys are stored before the first PskInput is built, so no later push_back can relocate
    // an element already used for one.
    for (const auto& p : c["psks"]) keys.push_back(hex(p["psk"]));
    size_t i = 0;
    for (const auto& p : c["psks"]) {
      PskInput in;
      in.id.psk = ExternalPsk{hex(p["psk_id"])};
      in.id.psk_nonce = hex(p["psk_nonce"]);
      in.psk = keys[i++];
      psks.push_back(std::move(in));
    }
    // An empty PSK list is valid input and goes through the same comparison; the count proves that
    // this case occurred exactly once.
    if (psks.empty()) ++with_zero;
    auto s = compute_psk_secret(psks);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(hexs(s->view()), c["psk_secret"].get<std::string>()) << psks.size() << " PSKs";
  }
  EXPECT_EQ(with_zero, 1u);
}

TEST(TranscriptHashes, PublicVectors) {
  auto cases = suite1("transcript-hashes.json");
  if (cases.empty()) GTEST_SKIP() << "transcript-hashes.json not found";
  for (const auto& c : cases) {
    auto ac = tls_decode<AuthenticatedContent>(hex(c["authenticated_content"]));
    ASSERT_TRUE(ac.ok()) << tls_error_message(ac.error());
    ASSERT_EQ(ac->content.content_type(), ContentType::commit);
    // The tag is optional in the structure, so its presence is checked before the dereferences
    // below.
    ASSERT_TRUE(ac->auth.confirmation_tag);
    // The chain runs from the old interim hash and the commit to the confirmed hash, then from
    // that and the tag to the new interim hash.
    Bytes confirmed = confirmed_transcript_hash(hex(c["interim_transcript_hash_before"]), *ac);
    EXPECT_EQ(hexs(confirmed), c["confirmed_transcript_hash_after"].get<std::string>());
    Bytes key = hex(c["confirmation_key"]);
    EXPECT_TRUE(verify_confirmation_tag(key, confirmed, *ac->auth.confirmation_tag));
    EXPECT_EQ(confirmation_tag(key, confirmed), *ac->auth.confirmation_tag);
    Bytes wrong = confirmed;
    // Flips the lowest bit of the first byte, for example 0x10 to 0x11. The length stays the same,
    // so only the value can cause the refusal.
    wrong[0] ^= 1;
    EXPECT_FALSE(verify_confirmation_tag(key, wrong, *ac->auth.confirmation_tag));
    EXPECT_EQ(hexs(interim_transcript_hash(confirmed, *ac->auth.confirmation_tag)),
              c["interim_transcript_hash_after"].get<std::string>());
  }
}

TEST(KeySchedule, WelcomeKeyAndNonceSizes) {
  auto kn = welcome_key_nonce(Bytes(32, 5));
  ASSERT_TRUE(kn.ok());
  EXPECT_EQ(kn->key.size(), kNk);
  EXPECT_EQ(kn->nonce.size(), kNn);
  // A second secret of equal length must give another key, which rules out output that ignores its
  // input.
  auto other = welcome_key_nonce(Bytes(32, 6));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->key, kn->key);
}

}  // namespace
}  // namespace key_schedule_test
}  // namespace brenvik::rfc9420
