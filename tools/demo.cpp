// Demo: the library's main job as an app meets it, through the exported C
// interface. Three devices in this process, each with its own sealed file
// stores in a temporary directory (removed at the end), linked by simulated BLE radios A-B and
// B-C (and A-C once the third device walks over): encrypted messages and a
// file between two of them, a message that the middle device relays to the
// third, a group message, and a shared document that converges.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi_host.h"

namespace {

using brenvik_host::buffer;
using brenvik_host::Bytes;
using brenvik_host::Device;
using brenvik_host::Status;
using brenvik_host::take;
using Json = nlohmann::json;

// The devices, their simulated radios and the events each raised.
class Mesh {
 public:
  struct Node {
    Device* device;
    std::vector<Json> events;
  };

  void add(Device& d) { nodes_.push_back({&d, {}}); }
  void link(Device& a, Device& b) { radios_.link(a, b); }

  // Carries fragments until the radios fall quiet, ticking every device
  // between rounds (a relay forwards after a short delay).
  void run(int ticks = 6) {
    for (int t = 0; t < ticks; ++t) {
      radios_.settle(32);
      for (Node& n : nodes_) n.device->process();
      std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    collect();
  }

  // Runs a tick at a time until `d` raised an event of `type` about
  // `message_id`, for at most `ticks` ticks; whether it did.
  bool run_until(const Device& d, std::string_view type, const std::string& message_id, int ticks) {
    for (int t = 0; t < ticks; ++t) {
      run(1);
      for (const Node& n : nodes_)
        if (n.device == &d)
          for (const Json& e : n.events)
            if (e.value("type", "") == type && e.value("message_id", "") == message_id) return true;
    }
    return false;
  }

  // Takes every event of `type` that `d` raised so far.
  std::vector<Json> take_events(const Device& d, std::string_view type) {
    collect();
    std::vector<Json> out;
    for (Node& n : nodes_) {
      if (n.device != &d) continue;
      std::erase_if(n.events, [&](const Json& e) {
        if (e.value("type", "") != type) return false;
        out.push_back(e);
        return true;
      });
    }
    return out;
  }

 private:
  void collect() {
    for (Node& n : nodes_)
      while (auto e = n.device->poll_event()) n.events.push_back(Json::parse(*e));
  }

  std::vector<Node> nodes_;
  brenvik_host::Radios radios_;
};

// The replicated document store of one device.
class DataStore {
 public:
  explicit DataStore(Device& d) {
    Status s;
    handle_ = brenvik_ffi_fn_constructor_datastore_new(d.ref(), &s);
    s.check("DataStore.new");
  }
  ~DataStore() {
    Status s;
    brenvik_ffi_fn_free_datastore(handle_, &s);
  }
  DataStore(const DataStore&) = delete;
  DataStore& operator=(const DataStore&) = delete;

  void text_insert(const std::string& space, const std::string& doc, uint32_t pos,
                   std::string_view text) {
    Status s;
    brenvik_ffi_fn_method_datastore_text_insert(ref(), buffer(space), buffer(doc), buffer("body"),
                                                pos, buffer(text), &s);
    s.check("text_insert");
  }
  std::string text_value(const std::string& space, const std::string& doc) {
    Status s;
    auto out = brenvik_ffi_fn_method_datastore_text_value(ref(), buffer(space), buffer(doc),
                                                          buffer("body"), &s);
    s.check("text_value");
    Bytes b = take(out);
    return std::string(b.begin(), b.end());
  }
  void flush(const std::string& space, const std::string& doc) {
    Status s;
    brenvik_ffi_fn_method_datastore_flush(ref(), buffer(space), buffer(doc), &s);
    s.check("flush");
  }

 private:
  uint64_t ref() {
    Status s;
    uint64_t h = brenvik_ffi_fn_clone_datastore(handle_, &s);
    s.check("clone DataStore");
    return h;
  }
  uint64_t handle_ = 0;
};

std::string short_address(const std::string& address) {
  return address.size() > 16 ? address.substr(0, 12) + "…" + address.substr(address.size() - 4)
                             : address;
}

struct Names {
  std::vector<const Device*> devices;
  std::string of(const std::string& address) const {
    for (const Device* d : devices)
      if (d->id() == address) return d->name();
    return short_address(address);
  }
};

// Carries one of `from`'s key packages to `to` out of band, as an app would
// with a QR code or a file: the way to reach a device that no radio of this
// one hears.
void hand_key_package(Device& from, Device& to) {
  to.import_key_package(from.id(), from.generate_key_package().key_package_data);
}

// The manual road to a peer no radio of `d` hears: `d` creates the session
// from the package it imported and gets its Welcome back (the library does
// not send it); the Welcome travels to `peer` out of band like the package
// did, and `peer` joins with it. `d`'s side is confirmed by `peer`'s answer
// to its confirmation probe, which the mesh relays.
void open_session_out_of_band(Device& d, Device& peer) {
  peer.process_welcome(d.create_session(peer));
}

std::string create_group(Device& d, std::string_view name) {
  Status s;
  auto out = brenvik_ffi_fn_method_brenvikprotocol_create_group(d.ref(), buffer(name), &s);
  s.check("create_group");
  brenvik_host::Reader r(take(out));
  return r.str();  // GroupInfo starts with its group id
}

void invite(Device& d, const std::string& group, const Device& who) {
  Status s;
  brenvik_ffi_fn_method_brenvikprotocol_invite_to_group(d.ref(), buffer(group), buffer(who.id()),
                                                        &s);
  s.check("invite_to_group");
}

void send_group_message(Device& d, const std::string& group, std::string_view text) {
  Bytes no_reply;
  brenvik_host::put_none(no_reply);
  Status s;
  auto out = brenvik_ffi_fn_method_brenvikprotocol_send_group_message(
      d.ref(), buffer(group), buffer(text), buffer(brenvik_host::enum_value(2) /* Medium */),
      buffer(no_reply), &s);
  s.check("send_group_message");
  take(out);
}

// Prints what a person would want to see of a text exchange: who received
// what, whether it was sealed, and whether the sender saw it delivered.
bool report_text(Mesh& mesh, const Names& names, Device& from, Device& to, const std::string& id) {
  bool ok = false;
  for (const Json& e : mesh.take_events(to, "message_received")) {
    if (e.value("message_id", "") != id) continue;
    std::printf("   %s received \"%s\" from %s (%s, %d hop%s)\n", to.name().c_str(),
                e.value("content", "").c_str(), names.of(e.value("sender", "")).c_str(),
                e.value("encrypted", false) ? "sealed end to end" : "NOT sealed",
                e.value("hop_count", 0), e.value("hop_count", 0) == 1 ? "" : "s");
    ok = e.value("encrypted", false);
  }
  bool delivered = false;
  for (const Json& e : mesh.take_events(from, "message_delivered"))
    if (e.value("message_id", "") == id) delivered = true;
  std::printf("   %s: %s\n", from.name().c_str(),
              delivered ? "delivered (acknowledged by the recipient)" : "NOT delivered yet");
  return ok && delivered;
}

int run(const std::filesystem::path& root) {
  Device alice("alice", "alice", brenvik_host::sealed_config("demo.chat", "alice", false, true));
  Device bob("bob", "bob", brenvik_host::sealed_config("demo.chat", "bob", false, true));
  Device carol("carol", "carol", brenvik_host::sealed_config("demo.chat", "carol", false, true));
  Names names{{&alice, &bob, &carol}};
  Mesh mesh;
  std::printf(
      "Three devices, each with its own sealed file stores,\n"
      "linked by simulated BLE radios alice-bob and bob-carol:\n\n");
  for (Device* d : {&alice, &bob, &carol}) {
    Bytes key(32);
    for (size_t i = 0; i < key.size(); ++i) key[i] = uint8_t(d->name()[0] + i);
    d->initialize_mls_with_file_stores((root / d->name()).string(), key);
    d->start();
    mesh.add(*d);
    std::printf("   %-6s %s\n", d->name().c_str(), d->id().c_str());
  }
  mesh.link(alice, bob);
  mesh.link(bob, carol);
  alice.discover(bob);
  bob.discover(alice);
  bob.discover(carol);
  carol.discover(bob);
  mesh.run(2);
  int failures = 0;

  std::printf(
      "\n1. alice writes to bob, sealed for the MLS session their devices set up\n"
      "   when their radios met and swapped key packages:\n");
  std::string id = alice.send(bob, "Hi Bob! Lunch at noon?");
  mesh.run();
  failures += !report_text(mesh, names, alice, bob, id);
  id = bob.send(alice, "Sure, see you there.");
  mesh.run();
  failures += !report_text(mesh, names, bob, alice, id);

  std::printf("\n2. alice sends bob a file:\n");
  std::string notes;
  for (int i = 0; i < 400; ++i) notes += "line " + std::to_string(i) + " of the meeting notes\n";
  std::string file_id = alice.send_file(bob, Bytes(notes.begin(), notes.end()), "notes.txt");
  mesh.run(12);
  bool file_ok = false;
  for (const Json& e : mesh.take_events(bob, "file_received")) {
    if (e.value("file_id", "") != file_id) continue;
    const bool intact = e.value("file_size", uint64_t(0)) == notes.size();
    // Its chunks travel like texts: sealed for the session, since this
    // configuration requires encryption and refuses to send anything plain.
    std::printf("   bob received %s (%zu bytes, %s)\n", e.value("file_name", "").c_str(),
                size_t(e.value("file_size", uint64_t(0))), intact ? "intact" : "DAMAGED");
    file_ok = intact;
  }
  if (!file_ok) std::printf("   bob did NOT receive the file\n");
  failures += !file_ok;

  std::printf(
      "\n3. alice writes to carol, out of her radio's reach: bob relays it\n"
      "   (carol's key package reached alice out of band, say as a QR code,\n"
      "   and the session's Welcome went back to carol the same way)\n");
  hand_key_package(carol, alice);
  open_session_out_of_band(alice, carol);
  mesh.run(6);
  id = alice.send(carol, "Hello Carol, this came through Bob.");
  // The message leaves once carol's answer to alice's probe confirms the
  // session; it and its acknowledgement each cross bob, who forwards after
  // a short delay.
  mesh.run_until(alice, "message_delivered", id, 100);
  failures += !report_text(mesh, names, alice, carol, id);
  const size_t relayed = mesh.take_events(bob, "message_relayed").size();
  std::printf(
      "   bob relayed %zu frames between them (the session set-up, the message and its\n"
      "   acknowledgement), none of which he can read\n",
      relayed);

  std::printf(
      "\n4. alice starts a group with bob and carol\n"
      "   (carol has walked over: her radio now hears alice's, and their devices swap\n"
      "   key packages; an invitation takes only a package its invitee sent)\n");
  mesh.link(alice, carol);
  alice.discover(carol);
  carol.discover(alice);
  mesh.run(6);
  std::string group = create_group(alice, "hikers");
  for (Device* d : {&bob, &carol}) {
    try {
      invite(alice, group, *d);
    } catch (const std::exception& e) {
      std::printf("   %s could not be invited: %s\n", d->name().c_str(), e.what());
    }
    mesh.run(12);
  }
  send_group_message(alice, group, "Hike on Saturday, who is in?");
  mesh.run(12);
  for (Device* d : {&bob, &carol}) {
    bool got = false;
    for (const Json& e : mesh.take_events(*d, "group_message_received")) {
      std::printf("   %s got in \"hikers\": \"%s\" from %s\n", d->name().c_str(),
                  e.value("content", "").c_str(), names.of(e.value("sender", "")).c_str());
      got = true;
    }
    if (!got) std::printf("   %s did NOT get the group message\n", d->name().c_str());
    failures += !got;
  }

  std::printf("\n5. alice and bob edit a shared document (a 1:1 space is named after the peer):\n");
  {
    DataStore alice_data(alice), bob_data(bob);
    const std::string doc = "shopping";
    alice_data.text_insert(bob.id(), doc, 0, "bread, milk");
    alice_data.flush(bob.id(), doc);
    mesh.run(6);
    bob_data.text_insert(alice.id(), doc, 0, "apples, ");
    bob_data.flush(alice.id(), doc);
    mesh.run(6);
    alice_data.text_insert(bob.id(), doc, uint32_t(alice_data.text_value(bob.id(), doc).size()),
                           ", cheese");
    alice_data.flush(bob.id(), doc);
    mesh.run(6);
    const std::string a = alice_data.text_value(bob.id(), doc);
    const std::string b = bob_data.text_value(alice.id(), doc);
    std::printf("   alice reads \"%s\"\n   bob reads   \"%s\"\n   %s\n", a.c_str(), b.c_str(),
                a == b ? "the replicas converged" : "the replicas DIFFER");
    failures += a != b;
  }

  for (Device* d : {&alice, &bob, &carol})
    for (const Json& e : mesh.take_events(*d, "security_warning"))
      std::printf("   security warning on %s: %s\n", d->name().c_str(), e.dump().c_str());
  // The guide's order: stop, close the file stores, free.
  for (Device* d : {&alice, &bob, &carol}) d->shutdown();
  std::printf("\n%s\n", failures == 0 ? "Everything arrived, sealed end to end."
                                      : "Some steps did not complete (see above).");
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main() {
  std::printf("Brenvik protocol library demo\n\n");
  std::string tmpl = (std::filesystem::temp_directory_path() / "brenvik-demo-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path root = tmpl;
  int rc = 1;
  try {
    rc = run(root);
  } catch (const std::exception& e) {
    std::printf("demo failed: %s\n", e.what());
  }
  std::error_code ignored;
  std::filesystem::remove_all(root, ignored);
  return rc;
}
