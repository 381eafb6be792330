// A process that dies while it imports a peer's blob leaves the blob's
// fingerprint in flight; the next blob of that space quarantines it and the
// same bytes are refused from then on. The crash is real: a forked child
// exits between the in-flight write and the import.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "data_sync_rig.h"
#include "datastore/record_keys.h"
#include "protocol/records/sync_frame_reader.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/log.h"

namespace data_sync_quarantine_test {

using namespace data_sync_rig;
namespace fs = std::filesystem;

// Records as files, one directory per category, so that a child's writes
// outlive it.
struct FileStorage final : ds::DataStorage {
  explicit FileStorage(fs::path d) : dir(std::move(d)) {}
  fs::path path(std::string_view c, std::string_view k) const {
    // Keys may hold bytes that a file name can't, such as a slash, so the name is the key in hex;
    // list_keys decodes it back.
    return dir / std::string(c) / hex_encode(as_bytes(k));
  }
  Result<void, std::string> store(std::string_view c, std::string_view k, ByteView v) override {
    fs::create_directories(dir / std::string(c));
    std::ofstream out(path(c, k), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(v.data()), std::streamsize(v.size()));
    out.close();
    // Checked after close, so a failure while flushing the buffered bytes is reported too.
    if (!out) return Err(std::string("write failed"));
    return {};
  }
  Result<ds::DataLoad, std::string> load(std::string_view c, std::string_view k) override {
    ds::DataLoad out;
    std::ifstream in(path(c, k), std::ios::binary);
    // A record that can't be opened is not an error: the load goes back without being marked
    // Found.
    if (!in) return out;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    out.kind = ds::DataLoad::Kind::Found;
    out.bytes = Bytes(bytes.begin(), bytes.end());
    return out;
  }
  Result<std::vector<std::string>, std::string> list_keys(std::string_view c) override {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code overload, a category directory that doesn't exist yet yields an empty
    // list instead of an exception.
    for (const auto& e : fs::directory_iterator(dir / std::string(c), ec)) {
      auto key = hex_decode(e.path().filename().string());
      if (key.ok()) out.emplace_back(key->begin(), key->end());
    }
    return out;
  }
  Result<void, std::string> remove(std::string_view c, std::string_view k) override {
    std::error_code ec;
    fs::remove(path(c, k), ec);
    return {};
  }
  fs::path dir;
};

// Strips the data marker, parses the rest as a sync frame and fingerprints the decoded blob bytes,
// not their base64 text. The frame must start with the marker and carry a delta; std::get throws
// on another kind.
std::string fingerprint_of(const Link& l) {
  std::string_view rest(l.frame);
  rest.remove_prefix(kDataMarker.size());
  auto body = read_sync_frame(as_bytes(rest));
  const auto& delta = std::get<SyncBody::Delta>(body->v);
  return DataSync::blob_fingerprint(*base64_decode(delta.blob));
}

bool logged(const ScopedLogCapture& logs, std::string_view message) {
  for (const auto& e : logs.entries())
    if (e.message.find(message) != std::string::npos) return true;
  return false;
}

TEST(DataSyncQuarantine, CrashedImportIsQuarantinedAndRefused) {
  char tmpl[] = "/tmp/brenvik-quarantine-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir(tmpl);
  auto files = std::make_shared<FileStorage>(dir);
  Net net;
  // A needs files because the forked child has its own copy of memory: only what it writes to disk
  // is visible to the parent.
  Device& a = net.add("A", files);
  Device& b = net.add("B");
  net.befriend_all();
  ASSERT_TRUE(b.layer->create_doc("A", "d").ok());
  ASSERT_TRUE(b.layer->text_insert("A", "d", "t", 0, "boom").ok());
  ASSERT_TRUE(b.layer->flush("A", "d").ok());
  ASSERT_EQ(net.queue.size(), 1u);
  // Copied before the queue is cleared, so that the same bytes can be delivered in the child and
  // again after the quarantine.
  const Link crashing = net.queue.front();
  net.queue.clear();
  const std::string fp = fingerprint_of(crashing);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // _exit ends the child at once, without destructors or exit handlers that could tidy up the
    // in-flight record.
    a.sync->TEST_set_import_hook([] { _exit(42); });
    net.deliver(crashing);
    // Reached only if the import hook didn't end the process; status 1 then fails the check for 42
    // below.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 42);
  auto left = files->load(ds::data_category::kSync, "B");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(std::string(left->bytes.begin(), left->bytes.end()), "{\"in_flight\":\"" + fp + "\"}");

  // The next run: the next blob of the space quarantines the stale one.
  a.restart();
  // A new edit gives a blob with other bytes, so the stale fingerprint is found in the stored
  // record, not by matching the incoming blob.
  ASSERT_TRUE(b.layer->text_insert("A", "d", "t", 0, "x").ok());
  ASSERT_TRUE(b.layer->flush("A", "d").ok());
  {
    ScopedLogCapture logs(LogLevel::Debug);
    net.run();
    EXPECT_TRUE(
        logged(logs, "A previous run did not survive applying a remote change; quarantining it"));
  }
  // The fingerprint has moved from in flight to the quarantined list, and the newer blob left no
  // in-flight mark of its own.
  EXPECT_EQ(a.layer->load_sync_record("B"), (ds::SyncRecord{std::nullopt, {fp}}));
  {
    ScopedLogCapture logs(LogLevel::Debug);
    net.deliver(crashing);
    EXPECT_TRUE(logged(logs, "Refusing a quarantined blob"));
  }
  // A second restart shows that the quarantine is read back from storage and not just held in
  // memory.
  a.restart();
  EXPECT_EQ(a.layer->load_sync_record("B"), (ds::SyncRecord{std::nullopt, {fp}}));
  fs::remove_all(dir);
}

}  // namespace data_sync_quarantine_test
