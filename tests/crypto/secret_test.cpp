#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <new>
#include <set>

#include "crypto/random.h"
#include "crypto/secret.h"
#include "util/hex.h"

namespace brenvik::crypto {
namespace {

// Captures what SecretBytes leaves in its buffer just before freeing it.
Bytes g_released;
void capture(const uint8_t* p, size_t n) {
  g_released.assign(p, p + n);
}

struct ObserverGuard {
  ObserverGuard() { testing_hooks::set_release_observer(&capture); }
  ~ObserverGuard() { testing_hooks::set_release_observer(nullptr); }
};

TEST(SecretBytes, WipesBufferOnEveryKindOfRelease) {
  ObserverGuard guard;
  const Bytes key(48, 0xAB);
  const Bytes zeros(48, 0);

  {  // destruction
    g_released.clear();
    SecretBytes s(key);
  }
  EXPECT_EQ(g_released, zeros);

  {  // clear()
    g_released.clear();
    SecretBytes s(key);
    s.clear();
    EXPECT_EQ(g_released, zeros);
    EXPECT_TRUE(s.empty());
  }
  {  // assignment over an existing secret releases the old buffer
    SecretBytes s(key);
    g_released.clear();
    s = SecretBytes(Bytes(8, 1));
    EXPECT_EQ(g_released, zeros);
    EXPECT_EQ(s.size(), 8u);
  }
  {  // copy-assignment too
    SecretBytes s(key);
    const SecretBytes other(Bytes(4, 2));
    g_released.clear();
    s = other;
    EXPECT_EQ(g_released, zeros);
    EXPECT_TRUE(s == other);
  }
}

TEST(SecretBytes, MoveLeavesSourceEmptyAndKeepsContents) {
  SecretBytes a(Bytes{1, 2, 3});
  SecretBytes b(std::move(a));
  EXPECT_TRUE(a.empty());  // NOLINT: checking moved-from state on purpose
  EXPECT_EQ(Bytes(b.view().begin(), b.view().end()), (Bytes{1, 2, 3}));
}

TEST(SecretArray, DestructorWipesInlineStorage) {
  alignas(SecretArray<32>) unsigned char storage[sizeof(SecretArray<32>)];
  Bytes key(32, 0x5A);
  auto* s = new (storage) SecretArray<32>(key);
  ASSERT_EQ((*s)[0], 0x5A);
  s->~SecretArray<32>();
  for (unsigned char c : storage) ASSERT_EQ(c, 0);
}

TEST(ConstantTime, EqualityCases) {
  const struct {
    Bytes a, b;
    bool eq;
  } cases[] = {
      {{}, {}, true},
      {{1, 2, 3}, {1, 2, 3}, true},
      {{1, 2, 3}, {1, 2, 4}, false},
      {{0, 2, 3}, {1, 2, 3}, false},
      {{1, 2, 3}, {1, 2}, false},
      {{1}, {}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ct_equal(c.a, c.b), c.eq);
}

TEST(Random, FillsAndDiffers) {
  std::set<std::string> seen;  // hex text: GCC 12 warns falsely on set<vector<uint8_t>>
  for (int i = 0; i < 8; ++i) {
    auto r = random_bytes(32);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 32u);
    seen.insert(hex_encode(*r));
  }
  EXPECT_EQ(seen.size(), 8u);
  auto s = random_secret_32();
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(*s == SecretArray<32>());
  auto empty = random_bytes(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// The buffered source for public values: every byte is handed out once,
// across refills, for every request size up to the buffer and beyond it.
TEST(Random, PublicBytesAreNeverHandedOutTwice) {
  for (size_t n :
       {size_t{1}, size_t{4}, size_t{24}, kPublicRandomBuffer, kPublicRandomBuffer + 1}) {
    SCOPED_TRACE(n);
    std::set<std::string> seen;
    const size_t draws = std::max<size_t>(3 * kPublicRandomBuffer / n, 8);
    std::string all;
    for (size_t i = 0; i < draws; ++i) {
      Bytes b(n);
      ASSERT_TRUE(random_fill_public(b).ok());
      all += hex_encode(b);
      if (n >= 8) seen.insert(hex_encode(b));
    }
    if (n >= 8) {
      EXPECT_EQ(seen.size(), draws);
    }
    // Short draws: the bytes handed out must not repeat in runs of 8, as
    // they would if a buffer were handed out again.
    if (n < 8) {
      std::set<std::string> runs;
      for (size_t i = 0; i + 16 <= all.size(); i += 16) runs.insert(all.substr(i, 16));
      EXPECT_EQ(runs.size(), all.size() / 16);
    }
  }
}

// A child made by fork() must not reuse the parent's buffered bytes: both
// draw right after the fork and their bytes differ.
TEST(Random, PublicBytesDifferBetweenParentAndForkedChild) {
  uint8_t prime[4];
  ASSERT_TRUE(random_fill_public(prime).ok());  // leaves a partly spent buffer behind
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    uint8_t child[16] = {};
    const bool ok = random_fill_public(child).ok();
    const ssize_t w = write(fds[1], child, sizeof child);
    _exit(ok && w == ssize_t(sizeof child) ? 0 : 1);
  }
  uint8_t parent[16];
  ASSERT_TRUE(random_fill_public(parent).ok());
  uint8_t child[16] = {};
  ASSERT_EQ(read(fds[0], child, sizeof child), ssize_t(sizeof child));
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  close(fds[0]);
  close(fds[1]);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(hex_encode(ByteView(parent, 16)), hex_encode(ByteView(child, 16)));
}

}  // namespace
}  // namespace brenvik::crypto
