/*
 * Pins the sealed record format and the derivation of keys and names that goes with it. A record
 * is a 4-byte magic, a 12-byte nonce and the ciphertext with its 16-byte tag. State records
 * authenticate their category and key id and MLS records their file name, so a record opened under
 * another name gives an empty result. Nonces come from a pool, which is why threads and fork have
 * tests of their own. The closing tests compare derived namespaces, keys and file names with fixed
 * values.
 */
#include "store/sealed_record.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "crypto/aead.h"
#include "store/record_files.h"
#include "util/hex.h"

namespace brenvik::store {
namespace sealed_record_test {

const Bytes kKey(32, 0x42);

TEST(SealedRecord, EmptyPlaintextSealsTo32BytesAndOpensEmpty) {
  auto s = seal_state_record(kKey, "outbox", "k", {});
  ASSERT_TRUE(s.ok());
  // With no plaintext, 4 bytes of magic, 12 of nonce and 16 of tag remain.
  EXPECT_EQ(s.value().size(), 32u);
  EXPECT_EQ(as_chars(ByteView(s.value()).first(4)), "BPS1");
  auto o = open_state_record(kKey, "outbox", "k", s.value());
  // An opened empty record is an engaged optional without bytes; a failed open is an empty
  // optional.
  ASSERT_TRUE(o.has_value());
  EXPECT_TRUE(o->empty());

  auto m = seal_mls_record(kKey, "store-key-check", {});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m.value().size(), 32u);
  EXPECT_EQ(as_chars(ByteView(m.value()).first(4)), "BMS1");
  auto mo = open_mls_record(kKey, "store-key-check", m.value());
  ASSERT_TRUE(mo.has_value());
  EXPECT_TRUE(mo->empty());
}

TEST(SealedRecord, LayoutAndAadAreByteExact) {
  // The 0x1F between category and key id keeps pairs such as ("ab", "c") and ("a", "bc") from
  // giving the same associated data. An MLS record has a single name and needs no separator.
  EXPECT_EQ(state_record_aad("outbox", "k1"), to_bytes("BPS1outbox\x1f"
                                                       "k1"));
  EXPECT_EQ(mls_record_aad("mls-store.pair"), to_bytes("BMS1mls-store.pair"));
  // Opening with an independently built AEAD call proves the layout.
  auto s = seal_state_record(kKey, "outbox", "k1", as_bytes("hello"));
  ASSERT_TRUE(s.ok());
  ASSERT_EQ(s.value().size(), 5u + 32u);
}

// The sealing side builds its associated data itself (on the stack for
// short names, through state_record_aad beyond that); an independent AEAD
// open under state_record_aad must accept both, at the edge of the short
// form too, and for empty names.
TEST(SealedRecord, SealedAadMatchesThePublishedAad) {
  const std::string at_edge(256 - 5 - 6, 'k');  // "BPS1" + "outbox" + 0x1F + key: 256 bytes
  // "at the edge" gives 4 + 6 + 1 + 245 = 256 bytes of associated data, and one more k makes 257,
  // so the two cases fall on either side of the short form.
  const struct {
    const char* name;
    std::string category, key_id;
  } cases[] = {
      {"short", "data_sync", "space-1"},
      {"empty names", "", ""},
      {"at the edge", "outbox", at_edge},
      {"one past the edge", "outbox", at_edge + "k"},
      {"long", "data_deltas", std::string(1000, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes plain = to_bytes("{\"in_flight\":\"00112233\"}");
    auto s = seal_state_record(kKey, c.category, c.key_id, plain);
    ASSERT_TRUE(s.ok());
    const ByteView sealed(s.value());
    // Bytes 4 to 15 are the nonce, and ciphertext and tag start at 16. The magic is not encrypted,
    // but it opens the associated data and is authenticated that way.
    auto opened =
        crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, kKey, sealed.subspan(4, 12),
                          state_record_aad(c.category, c.key_id), sealed.subspan(16));
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened.value(), plain);
  }
}

TEST(SealedRecord, StateRecordIsBoundToCategoryAndKeyId) {
  auto s = seal_state_record(kKey, "outbox", "k", as_bytes("v"));
  ASSERT_TRUE(s.ok());
  // The unchanged arguments open the record, so each refusal below is due to the one argument it
  // changes.
  EXPECT_TRUE(open_state_record(kKey, "outbox", "k", s.value()).has_value());
  EXPECT_FALSE(open_state_record(kKey, "custody_entries", "k", s.value()).has_value());
  EXPECT_FALSE(open_state_record(kKey, "outbox", "k2", s.value()).has_value());
  EXPECT_FALSE(open_state_record(Bytes(32, 0x43), "outbox", "k", s.value()).has_value());
}

TEST(SealedRecord, MlsRecordIsBoundToFileName) {
  auto s = seal_mls_record(kKey, "store-key-check", as_bytes("x"));
  ASSERT_TRUE(s.ok());
  // Key and bytes are right and only the name differs, so the key check cannot stand in for the
  // pairing file.
  EXPECT_FALSE(open_mls_record(kKey, "mls-store.pair", s.value()).has_value());
}

TEST(SealedRecord, ShortAndForeignInputsDoNotOpen) {
  struct Case {
    const char* name;
    Bytes input;
    bool state;
  } cases[] = {
      {"BMS1 31 bytes",
       [] {
         Bytes b = to_bytes("BMS1");
         // One byte less than the shortest possible record, which is 32.
         b.resize(31);
         return b;
       }(),
       false},
      {"BPS1 16 bytes",
       [] {
         Bytes b = to_bytes("BPS1");
         // Magic and nonce are complete, but no tag follows.
         b.resize(16);
         return b;
       }(),
       true},
      {"BPS1 20 bytes",
       [] {
         Bytes b = to_bytes("BPS1");
         // Leaves four bytes after the nonce, too few for a tag.
         b.resize(20);
         return b;
       }(),
       true},
      {"wrong magic",
       [] {
         Bytes b = to_bytes("BXS1");
         // Long enough for a record, so the magic is what rules it out.
         b.resize(40);
         return b;
       }(),
       true},
      {"empty", {}, false},
  };
  for (const auto& c : cases) {
    auto r = c.state ? open_state_record(kKey, "outbox", "k", c.input)
                     : open_mls_record(kKey, "store-key-check", c.input);
    EXPECT_FALSE(r.has_value()) << c.name;
  }
}

// The in-place open agrees with the copying one: same plaintext (empty and
// longer than a cipher block), and the same refusals of a foreign binding,
// a flipped bit, a short or foreign input.
TEST(SealedRecord, InPlaceOpenAgreesWithTheCopyingOpen) {
  const std::string long_text(1000, 'k');
  auto sealed = [](std::string_view text) {
    return seal_state_record(kKey, "outbox", "k", as_bytes(text)).value();
  };
  Bytes flipped = sealed("hello");
  // The five ciphertext bytes of "hello" sit at 16 to 20, so this changes the last of them and
  // leaves header and tag intact.
  flipped[20] ^= 0x01;
  Bytes short_bps1 = to_bytes("BPS1");
  short_bps1.resize(20);
  struct Case {
    const char* name;
    Bytes input;
    std::string category, key_id;
  } cases[] = {
      {"empty plaintext", sealed(""), "outbox", "k"},
      {"1000 bytes", sealed(long_text), "outbox", "k"},
      {"other category", sealed("hello"), "custody_entries", "k"},
      {"other key id", sealed("hello"), "outbox", "k2"},
      {"flipped ciphertext bit", flipped, "outbox", "k"},
      {"BPS1 20 bytes", short_bps1, "outbox", "k"},
      {"zeros, 40 bytes", Bytes(40, 0), "outbox", "k"},
      {"empty", {}, "outbox", "k"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copied = open_state_record(kKey, c.category, c.key_id, c.input);
    // The in-place open overwrites its argument, so it works on a copy and the case stays as it
    // was.
    Bytes record = c.input;
    const bool opened = open_state_record_in_place(kKey, c.category, c.key_id, record);
    ASSERT_EQ(opened, copied.has_value());
    if (opened) {
      // Equal sizes matter here too: on success the buffer must have shrunk to the plaintext,
      // without header or tag. After a refusal its content is not compared.
      EXPECT_EQ(record, Bytes(copied->view().begin(), copied->view().end()));
    }
  }
}

TEST(SealedRecord, FreshNoncesGiveDifferentBytesThatBothOpen) {
  auto a = seal_mls_record(kKey, "n", as_bytes("same"));
  auto b = seal_mls_record(kKey, "n", as_bytes("same"));
  ASSERT_TRUE(a.ok() && b.ok());
  // Same key, name and text, so the difference comes from the nonce.
  EXPECT_NE(a.value(), b.value());
  EXPECT_TRUE(open_mls_record(kKey, "n", a.value()).has_value());
  EXPECT_TRUE(open_mls_record(kKey, "n", b.value()).has_value());
}

// Skips the magic and takes the 12 nonce bytes. The input must be at least 16 bytes long.
Bytes nonce_of(const Bytes& sealed) {
  return Bytes(sealed.begin() + 4, sealed.begin() + 16);
}

// Nonces are drawn from a pool that one call to the random source refills:
// many records, across several refills and on two threads, never share one.
TEST(SealedRecord, NoncesStayDistinctAcrossPoolRefillsAndThreads) {
  std::set<Bytes> seen;
  // The thread writes to this vector and the main thread to the set, so neither needs a lock. They
  // are merged only after join.
  std::vector<Bytes> other;
  std::thread t([&] {
    for (int i = 0; i < 600; ++i)
      other.push_back(nonce_of(seal_state_record(kKey, "c", "k", {}).value()));
  });
  for (int i = 0; i < 600; ++i)
    seen.insert(nonce_of(seal_state_record(kKey, "c", "k", {}).value()));
  t.join();
  for (const Bytes& n : other) seen.insert(n);
  // A set drops duplicates, so a single repeated nonce among the 600 + 600 would leave fewer than
  // 1200.
  EXPECT_EQ(seen.size(), 1200u);
}

// A forked child must not seal with the nonces its parent has yet to use.
TEST(SealedRecord, ForkedChildDoesNotReuseTheParentsNonces) {
  ASSERT_TRUE(seal_state_record(kKey, "c", "k", {}).ok());  // the pool holds unused nonces
  // Carries the child's nonce back, since the child's memory is separate after the fork.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s = seal_state_record(kKey, "c", "k", {});
    const Bytes n = s.ok() ? nonce_of(s.value()) : Bytes(12, 0);
    _exit(write(fds[1], n.data(), n.size()) == 12 ? 0 : 1);
  }
  // The parent must drop its write end before reading; otherwise a child that died without writing
  // would leave the read waiting for ever instead of returning 0.
  close(fds[1]);
  // Drawn after the fork, so it would equal the child's nonce if both simply went on with the pool
  // as it stood at the fork.
  const Bytes mine = nonce_of(seal_state_record(kKey, "c", "k", {}).value());
  Bytes theirs(12);
  const ssize_t got = read(fds[0], theirs.data(), theirs.size());
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, 12);
  EXPECT_NE(mine, theirs);
}

// These values decide where existing stores keep their files and which keys open them. If a
// derivation changes, those stores can no longer be found or opened, so a mismatch here is not
// settled by pasting in the new output.
TEST(StoreKeys, PinnedDerivationVector) {
  Bytes k(32);
  for (int i = 0; i < 32; ++i) k[size_t(i)] = uint8_t(i + 1);
  const std::string ns = derive_storage_namespace("app", "user");
  EXPECT_EQ(ns, "account-19d62a40b3cbc5fd91fbea0ab3ba0793bad3b64796bc89ab2fead60bf16f0b02");
  auto keys = derive_file_store_keys(crypto::SecretArray<32>(k), ns);
  EXPECT_EQ(hex_encode(keys.seal_key.view()),
            "79654b22d3cf8f60caf1ec9ceed1e4ceb8ba04e5d8dfe33b5041c7b071ea1583");
  EXPECT_EQ(hex_encode(keys.names_key.view()),
            "5f9d237f469c55e21caf3f6ea185aa65fd7348d616c75fa5a53303fb6d6cca6f");
  // MLS names (e_ and c_) depend on the names key and so on the store key; state names (t_ and k_)
  // are derived from category and id alone.
  EXPECT_EQ(mls_entry_file_name(keys.names_key.view(), "group_state", "g1"),
            "e_b436818d60a70c987316b3c7ab152be9017f0596210ed1bdab8e4c35775c2900");
  EXPECT_EQ(mls_type_dir_name(keys.names_key.view(), "group_state"),
            "c_3d5b128d1895bb52702f650861c2b2b8d33e83309919d189e60fc1cfe6cd46e3");
  EXPECT_EQ(state_category_dir("outbox"),
            "t_d5fac01c82279b8b061df80b3c312942e2ce27a41a48b1b7479ff07ad5a6198d");
  EXPECT_EQ(state_record_name("outbox", "m1"),
            "k_91769ed9be0dfb803193453150b79e0ca4f57c864afbcd8da27edc3e543df92a");
}

TEST(StoreKeys, NamespacesGiveDifferentKeys) {
  crypto::SecretArray<32> k(Bytes(32, 7));
  // One store key for both. The two namespaces come from inputs that join to the same "abc", yet
  // they must lead to different keys.
  auto a = derive_file_store_keys(k, derive_storage_namespace("a", "bc"));
  auto b = derive_file_store_keys(k, derive_storage_namespace("ab", "c"));
  EXPECT_FALSE(a.seal_key == b.seal_key);
  EXPECT_FALSE(a.names_key == b.names_key);
  // The two keys of one store must differ as well, so that sealing and naming never share a key.
  EXPECT_FALSE(a.seal_key == a.names_key);
}

TEST(StoreKeys, ParseStoreKeyTable) {
  Bytes one_bit(32, 0);
  // One set bit in the last byte is enough for acceptance, so the check for an unset buffer has to
  // look at the whole key.
  one_bit[31] = 1;
  struct Case {
    Bytes key;
    const char* detail;  // nullptr: accepted
  } cases[] = {
      {Bytes(31, 1), "a store key is 32 bytes, got 31"},
      {Bytes(33, 1), "a store key is 32 bytes, got 33"},
      {Bytes(32, 0), "an all-zero store key is an unset buffer, not a key"},
      {one_bit, nullptr},
  };
  for (const auto& c : cases) {
    auto r = parse_store_key(c.key);
    if (!c.detail) {
      EXPECT_TRUE(r.ok());
      // An accepted key has no error to inspect.
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.detail;
    EXPECT_EQ(r.error().detail, c.detail);
    // text() puts a fixed introduction before the bare reason held in detail.
    EXPECT_EQ(r.error().text(), std::string("the configured store key is not usable: ") + c.detail);
  }
}

}  // namespace sealed_record_test
}  // namespace brenvik::store
