// File-store costs beside their bare baselines, on one file system in one
// run: a sealed 1 KiB record write against create+write+fsync+rename+
// directory fsync of the same sealed bytes; a warm load against a plain
// open/read/close; list_keys of 1,000 records; the key check of an
// existing store; ChaCha20-Poly1305 of 1 KiB beside two references made
// straight on OpenSSL's EVP interface: the shortest per-message sequence
// (nonce, AAD, update, final, tag) and the bare cipher update, which is
// what `openssl speed -aead -evp chacha20-poly1305` reports per message
// with OpenSSL 3.0 (its figure for 16 bytes is below what one nonce set-up
// alone costs).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "crypto/aead.h"
#include "store/record_files.h"
#include "store/store_pair.h"

namespace {

using namespace brenvik;
using namespace brenvik::store;

const Bytes kKey(32, 0x5a);

struct BenchDir {
  std::string path;
  BenchDir() {
    std::string t =
        (std::filesystem::temp_directory_path() / "brenvik-store-bench-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~BenchDir() { std::filesystem::remove_all(path); }
};

FileStorePair open_pair(const BenchDir& d) {
  auto p = open_file_store_pair(real_fs(), d.path + "/mls", d.path + "/state", "app", "user", kKey);
  if (!p.ok()) std::abort();
  return std::move(p).value();
}

void BM_SealedRecordWrite1KiB(benchmark::State& state) {
  BenchDir d;
  auto pair = open_pair(d);
  Bytes value(1024, 7);
  for (auto _ : state)
    if (!pair.mls->store("bench", "k", value).ok()) state.SkipWithError("store failed");
}
BENCHMARK(BM_SealedRecordWrite1KiB)->Unit(benchmark::kMicrosecond);

// What the store's atomic write does without sealing: a temporary file
// written and synced, renamed over the record, then the directory synced.
void bare_atomic_write(const std::string& dir, const std::string& tmp, const std::string& fin,
                       const Bytes& bytes, benchmark::State& state) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (::write(fd, bytes.data(), bytes.size()) != ssize_t(bytes.size()))
    state.SkipWithError("write");
  ::fsync(fd);
  ::close(fd);
  ::rename(tmp.c_str(), fin.c_str());
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::fsync(dfd);
  ::close(dfd);
}

void BM_BareWriteOfSealedBytes1KiB(benchmark::State& state) {
  BenchDir d;
  Bytes sealed =
      seal_mls_record(kKey, "e_x", frame_record("bench", "k", Bytes(1024, 7)).value()).value();
  const std::string tmp = d.path + "/.write-tmp", fin = d.path + "/final";
  for (auto _ : state) {
    bare_atomic_write(d.path, tmp, fin, sealed, state);
  }
}
BENCHMARK(BM_BareWriteOfSealedBytes1KiB)->Unit(benchmark::kMicrosecond);

// The two writes alternated in one loop, each timed on its own, so that the
// disk's load from other processes falls on both alike: the counters are
// the mean wall time of each in microseconds and their ratio.
void BM_SealedVsBareWriteInterleaved1KiB(benchmark::State& state) {
  BenchDir d;
  auto pair = open_pair(d);
  const Bytes value(1024, 7);
  Bytes sealed =
      seal_mls_record(kKey, "e_x", frame_record("bench", "k", Bytes(1024, 7)).value()).value();
  const std::string bare_dir = d.path + "/bare";
  ::mkdir(bare_dir.c_str(), 0700);
  const std::string tmp = bare_dir + "/.write-tmp", fin = bare_dir + "/final";
  using Clock = std::chrono::steady_clock;
  double sealed_ns = 0, bare_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!pair.mls->store("bench", "k", value).ok()) state.SkipWithError("store failed");
    auto t1 = Clock::now();
    bare_atomic_write(bare_dir, tmp, fin, sealed, state);
    auto t2 = Clock::now();
    sealed_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
    bare_ns += double(std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count());
  }
  const double n = double(state.iterations());
  state.counters["sealed_us"] = sealed_ns / n / 1000;
  state.counters["bare_us"] = bare_ns / n / 1000;
  state.counters["ratio"] = bare_ns > 0 ? sealed_ns / bare_ns : 0;
}
BENCHMARK(BM_SealedVsBareWriteInterleaved1KiB)->Unit(benchmark::kMicrosecond)->Iterations(300);

void BM_SealedRecordWarmLoad1KiB(benchmark::State& state) {
  BenchDir d;
  auto pair = open_pair(d);
  if (!pair.mls->store("bench", "k", Bytes(1024, 7)).ok()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(pair.mls->load("bench", "k"));
}
BENCHMARK(BM_SealedRecordWarmLoad1KiB)->Unit(benchmark::kMicrosecond);

void BM_BareReadOfCachedFile1KiB(benchmark::State& state) {
  BenchDir d;
  const std::string p = d.path + "/f";
  if (!write_record_file(real_fs(), d.path, p, Bytes(1056, 7)).ok()) std::abort();
  uint8_t buf[2048];
  for (auto _ : state) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
    ::close(fd);
  }
}
BENCHMARK(BM_BareReadOfCachedFile1KiB)->Unit(benchmark::kMicrosecond);

void BM_ListKeys1000(benchmark::State& state) {
  BenchDir d;
  auto pair = open_pair(d);
  for (int i = 0; i < 1000; ++i)
    if (!pair.mls->store("bench", "key-" + std::to_string(i), Bytes(64, 1)).ok()) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(pair.mls->list_keys("bench"));
}
BENCHMARK(BM_ListKeys1000)->Unit(benchmark::kMillisecond);

void BM_OpenExistingPair(benchmark::State& state) {
  BenchDir d;
  {
    auto pair = open_pair(d);
    if (!pair.mls->store("bench", "k", Bytes(64, 1)).ok()) std::abort();
    close_file_store_pair(pair);
  }
  for (auto _ : state) {
    auto pair = open_pair(d);
    close_file_store_pair(pair);
  }
}
BENCHMARK(BM_OpenExistingPair)->Unit(benchmark::kMicrosecond);

void BM_KeyCheckOfExistingStore(benchmark::State& state) {
  BenchDir d;
  std::shared_ptr<SealedFileMlsStore> mls;
  {
    auto pair = open_pair(d);
    mls = pair.mls;
    pair.state->handle().close();
  }
  for (auto _ : state)
    if (!mls->open().ok()) state.SkipWithError("key check failed");
}
BENCHMARK(BM_KeyCheckOfExistingStore)->Unit(benchmark::kMicrosecond);

void BM_ChaCha20Poly1305SealOpen1KiB(benchmark::State& state) {
  Bytes pt(1024, 3), nonce(12, 1), out(1024 + 16), back(1024);
  for (auto _ : state) {
    (void)crypto::aead_seal(crypto::AeadAlgorithm::ChaCha20Poly1305, kKey, nonce, {}, pt, out);
    (void)crypto::aead_open(crypto::AeadAlgorithm::ChaCha20Poly1305, kKey, nonce, {}, out, back);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_ChaCha20Poly1305SealOpen1KiB);

// The library's keyed form (one context per key, the nonce set per message).
void BM_ChaCha20Poly1305KeyedSealOpen1KiB(benchmark::State& state) {
  auto key = crypto::AeadKey::create(crypto::AeadAlgorithm::ChaCha20Poly1305, kKey);
  if (!key.ok()) std::abort();
  Bytes pt(1024, 3), nonce(12, 1), out(1024 + 16), back(1024);
  for (auto _ : state) {
    (void)key.value().seal(nonce, {}, pt, out);
    if (!key.value().open(nonce, {}, out, back).ok()) state.SkipWithError("open failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
}
BENCHMARK(BM_ChaCha20Poly1305KeyedSealOpen1KiB);

// Reference: one seal and one open written directly on EVP, each with the
// fewest calls a message needs, on contexts keyed once.
void BM_EvpReferencePerMessageSealOpen1KiB(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  if (EVP_EncryptInit_ex2(enc, cipher, kKey.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec, cipher, kKey.data(), nullptr, nullptr) != 1)
    std::abort();
  Bytes pt(1024, 3), nonce(12, 1), out(1024 + 16), back(1024);
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex2(enc, nullptr, nullptr, nonce.data(), nullptr);
    EVP_EncryptUpdate(enc, out.data(), &len, pt.data(), 1024);
    EVP_EncryptFinal_ex(enc, out.data() + len, &len);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + 1024);
    EVP_DecryptInit_ex2(dec, nullptr, nullptr, nonce.data(), nullptr);
    EVP_DecryptUpdate(dec, back.data(), &len, out.data(), 1024);
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, out.data() + 1024);
    if (EVP_DecryptFinal_ex(dec, back.data() + len, &len) != 1) state.SkipWithError("open");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_EvpReferencePerMessageSealOpen1KiB);

// Reference: the cipher update alone, twice (seal and open), with no
// per-message set-up: the figure `openssl speed` gives for 1 KiB.
void BM_EvpReferenceUpdateOnly2x1KiB(benchmark::State& state) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  Bytes nonce(12, 1), buf(1024, 3);
  if (EVP_EncryptInit_ex2(enc, cipher, kKey.data(), nonce.data(), nullptr) != 1) std::abort();
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), 1024);
    EVP_EncryptUpdate(enc, buf.data(), &len, buf.data(), 1024);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_EvpReferenceUpdateOnly2x1KiB);

}  // namespace
