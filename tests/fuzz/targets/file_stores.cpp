// The sealed file stores over a damaged directory. A pair of stores (MLS
// and protocol state) is written once per process into a template
// directory; each input copies it, then damages files of the copy, each
// step a byte choosing a file (in path order, lock and pairing files
// included) and what happens to it (overwritten with input bytes, cut
// short, a byte flipped, or removed), then opens the pair again and reads
// every record. Whatever the damage, nothing crashes; opening either fails
// with an error that has a message or succeeds, and then every record whose
// file was not damaged reads back exactly, while a damaged one reads as its
// value, absent or an error.
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "fuzz_target.h"
#include "store/record_files.h"
#include "store/sealed_record.h"
#include "store/store_pair.h"

namespace file_stores_fuzz {

using namespace brenvik;
using namespace brenvik::store;
namespace fs = std::filesystem;

const Bytes kStoreKey(32, 0x5a);
constexpr std::string_view kApp = "app", kUser = "user";

// The file system without its syncs: nothing here outlives the process.
struct QuickFs : FsOps {
  int fsync(int) override { return 0; }
  int sync_dir(const std::string&) override { return 0; }
};

struct Entry {
  bool mls;  // MLS store, else state store
  std::string type, id;
  Bytes value;
  std::string file;  // relative to the copy's root
};

const std::vector<Entry>& entries() {
  static const std::vector<Entry> all = [] {
    std::vector<Entry> out;
    for (const char* t : {"identity", "group_state", "key_package"})
      for (const char* id : {"a", "b"})
        out.push_back({true, t, id, to_bytes(std::string(t) + "/" + id + " value"), {}});
    for (const char* c : {"outbox", "blocked_users", "lamport_clock"})
      for (const char* id : {"a", "b"})
        out.push_back({false, c, id, to_bytes(std::string(c) + ":" + id), {}});
    out.push_back({false, "outbox", "empty", {}, {}});
    return out;
  }();
  return all;
}

Result<FileStorePair, FileStoreError> open_pair(FsOps& fsops, const std::string& root) {
  return open_file_store_pair(fsops, root + "/mls", root + "/state", kApp, kUser, kStoreKey);
}

std::string relative_file(const Entry& e) {
  const std::string ns = derive_storage_namespace(kApp, kUser);
  if (!e.mls)
    return "state/" + ns + "/" + state_category_dir(e.type) + "/" + state_record_name(e.type, e.id);
  auto keys = derive_file_store_keys(crypto::SecretArray<32>(kStoreKey), ns);
  return "mls/" + ns + "/" + mls_type_dir_name(keys.names_key.view(), e.type) + "/" +
         mls_entry_file_name(keys.names_key.view(), e.type, e.id);
}

// Two scratch directories of this process, removed when it exits: the
// template, written once, and the copy each input damages.
struct Scratch {
  std::string dir;
  Scratch() {
    dir = (fs::temp_directory_path() / "brenvik-fuzz-stores-XXXXXX").string();
    fuzz::fuzz_check(::mkdtemp(dir.data()) != nullptr, "a scratch directory");
    QuickFs q;
    auto pair = open_pair(q, template_root());
    fuzz::fuzz_check(pair.ok(), "the template pair opens");
    for (const Entry& e : entries()) {
      const bool ok = e.mls ? pair->mls->store(e.type, e.id, e.value).ok()
                            : pair->state->store(e.type, e.id, e.value).ok();
      fuzz::fuzz_check(ok, "the template records are written");
    }
    close_file_store_pair(*pair);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string template_root() const { return dir + "/t"; }
  std::string copy_root() const { return dir + "/c"; }
};

Bytes read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void write_all(const fs::path& p, ByteView b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

BRENVIK_FUZZ_TARGET(file_stores) {
  static const Scratch scratch;
  const std::string tmpl = scratch.template_root();
  const std::string root = scratch.copy_root();
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ec) fs::copy(tmpl, root, fs::copy_options::recursive, ec);
  // A failure here is the machine's, not the stores': its reason goes with
  // the stop (one round stopped here once, mid-copy, and did not recur).
  if (ec) std::fprintf(stderr, "preparing the copy failed: %s\n", ec.message().c_str());
  fuzz::fuzz_check(!ec, "the template copies");

  std::vector<std::string> files;  // relative, sorted
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(fs::relative(e.path(), root).string());
  std::sort(files.begin(), files.end());

  std::set<std::string> damaged;
  fuzz::InputReader in(input);
  for (int n = 0; n < 8 && !in.empty() && !files.empty(); ++n) {
    const uint8_t pick = in.u8();
    const uint8_t how = in.u8();
    const std::string& rel = files[pick % files.size()];
    const fs::path path = fs::path(root) / rel;
    damaged.insert(rel);
    Bytes body = read_all(path);
    switch (how % 4) {
      case 0:
        write_all(path, in.chunk());
        break;
      case 1:
        body.resize(std::min<size_t>(body.size(), in.u16()));
        write_all(path, body);
        break;
      case 2:
        if (!body.empty()) body[in.u16() % body.size()] ^= uint8_t(1u << (how >> 5));
        write_all(path, body);
        break;
      case 3:
        fs::remove(path, ec);
        break;
    }
  }

  QuickFs q;
  auto pair = open_pair(q, root);
  if (!pair.ok()) {
    fuzz::fuzz_check(!pair.error().message().empty(), "a refused opening says why");
    return;
  }
  for (const Entry& e : entries()) {
    const bool touched = damaged.contains(relative_file(e));
    if (e.mls) {
      auto v = pair->mls->load(e.type, e.id);
      if (!v.ok()) fuzz::fuzz_check(!v.error().message().empty(), "a failed load says why");
      fuzz::fuzz_check(touched || (v.ok() && *v == e.value), "an undamaged MLS record reads");
      (void)pair->mls->list_keys(e.type);
    } else {
      auto v = pair->state->load(e.type, e.id);
      if (!v.ok()) fuzz::fuzz_check(!v.error().message().empty(), "a failed load says why");
      fuzz::fuzz_check(touched || (v.ok() && *v == e.value), "an undamaged state record reads");
      (void)pair->state->list_keys(e.type);
    }
  }
  // The stores still take writes.
  fuzz::fuzz_check(pair->state->store("outbox", "after", as_bytes("x")).ok(),
                   "a reopened state store writes");
  close_file_store_pair(*pair);
}

}  // namespace file_stores_fuzz
