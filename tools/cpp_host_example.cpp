// A host of three devices in C++17, written over tools/ffi_host.h and the
// public header alone: alice, bob and carol in one process, on simulated BLE
// links alice-bob and bob-carol, so that bob relays between the other two.
// alice and bob meet by radio and their session starts by itself; carol is
// beyond alice's radio, so the two hand a key package and a Welcome over out
// of band (a QR code, say) and bob relays what they then send each other.
// No record is encoded by hand: the helper writes and reads every value.
// Events come to a callable as they arise rather than by polling: a burst of
// frames raises more events than the poll queue keeps.
//
// Build (the library is build/release/lib/libbrenvik_ffi.so after `make demo`;
// nlohmann-json3-dev supplies the JSON reader), on one line:
//   c++ -std=c++17 -Iinclude -Itools tools/cpp_host_example.cpp
//       -Lbuild/release/lib -lbrenvik_ffi -Wl,-rpath,$PWD/build/release/lib
// Exits 0 when every step below arrived and was reported delivered.
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ffi_host.h"

namespace {

using brenvik_host::Bytes;
using brenvik_host::Device;
using brenvik_host::EstablishmentState;
using brenvik_host::MemoryHostStorage;
using brenvik_host::Radios;
using Json = nlohmann::json;

// A device that seals everything and relays at once, over in-memory storage.
struct Host {
  explicit Host(const std::string& name)
      : device(name, name,
               brenvik_host::config_record("example.chat", name, /*unthrottled_relay=*/true,
                                           {true, true, true, true})) {
    // Before anything can raise an event: every one reaches `events`.
    device.set_event_callback([this](const std::string& e) { events.push_back(Json::parse(e)); });
    device.initialize_mls(MemoryHostStorage::new_store(), MemoryHostStorage::new_store());
    device.start();
  }
  bool saw(const std::string& type, const std::string& message_id) const {
    for (const Json& e : events)
      if (e.value("type", "") == type && e.value("message_id", "") == message_id) return true;
    return false;
  }
  // Declared first, so that it outlives the device whose events it takes.
  std::vector<Json> events;
  Device device;
};

// Carries frames and ticks every device until `done` holds (or gives up).
template <typename Done>
bool run_until(Radios& radios, std::vector<Host*> hosts, Done done, int rounds = 400) {
  for (int i = 0; i < rounds; ++i) {
    radios.settle();
    for (Host* h : hosts) h->device.process();
    if (done()) return true;
  }
  return false;
}

bool step(const char* what, bool ok) {
  std::printf("%-60s %s\n", what, ok ? "ok" : "FAILED");
  return ok;
}

int run() {
  Host alice("alice"), bob("bob"), carol("carol");
  std::vector<Host*> all{&alice, &bob, &carol};
  Radios radios;
  radios.link(alice.device, bob.device);
  radios.link(bob.device, carol.device);
  alice.device.discover(bob.device);
  bob.device.discover(alice.device);
  bob.device.discover(carol.device);
  carol.device.discover(bob.device);

  // Retries come sooner than the defaults; the record is replaced whole.
  // This schedule gives a message about 4 minutes from its send to its last
  // time-out: room enough here, where bob relays without rate limits. Through
  // relays with the default budgets (10 frames a second) a burst of hundreds
  // needs the default schedule, about 16 minutes, or paced sends (the
  // guide's "Delivery reports").
  brenvik_host::RetryConfig retry;
  retry.initial_delay_ms = 500;
  retry.max_delay_ms = 30'000;
  for (Host* h : all) h->device.update_retry_config(retry);

  bool ok = true;
  const std::string hello = alice.device.send(bob.device, "Hi Bob");
  ok &= step("alice -> bob, their session started by the radio meeting",
             run_until(radios, all, [&] { return alice.saw("message_delivered", hello); }) &&
                 bob.saw("message_received", hello));

  // The manual hand-over: carol's package to alice, alice's Welcome to carol.
  const brenvik_host::KeyPackageInfo package = carol.device.generate_key_package();
  alice.device.import_key_package(carol.device.id(), package.key_package_data);
  carol.device.process_welcome(alice.device.create_session(carol.device));
  ok &= step("alice holds a session with carol",
             alice.device.establishment_state(carol.device) != EstablishmentState::NoKeyPackage);

  const std::string far = alice.device.send(carol.device, "Hello Carol, through Bob");
  ok &= step("alice -> carol, relayed by bob",
             run_until(radios, all, [&] { return alice.saw("message_delivered", far); }) &&
                 carol.saw("message_received", far));
  ok &=
      step("carol's side of the session is confirmed",
           carol.device.establishment_state(alice.device) == EstablishmentState::SessionConfirmed);
  ok &= step("bob forwarded frames he cannot read", bob.device.mesh_relay_stats().forwarded > 0);

  const Bytes notes(20'000, 'n');
  const std::string file = carol.device.send_file(alice.device, notes, "notes.txt");
  auto file_arrived = [&] {
    for (const Json& e : alice.events)
      if (e.value("type", "") == "file_received" && e.value("file_id", "") == file)
        return e.value("file_size", uint64_t(0)) == notes.size();
    return false;
  };
  ok &= step("carol -> alice, a file in relayed chunks", run_until(radios, all, file_arrived));

  // The guide's order: stop, close the stores (none here: the host's own
  // storage), free. shutdown() reports a failure, the destructor cannot.
  for (Host* h : all) h->device.shutdown();
  return ok ? 0 : 1;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const brenvik_host::CallError& e) {
    std::printf("call failed: %s\n", e.what());
  } catch (const std::exception& e) {
    std::printf("host failed: %s\n", e.what());
  }
  return 1;
}
