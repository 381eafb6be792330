// The MeshServices bodies: the service-id rules of registration, answered
// before `inner` is taken (so also while another thread holds it), and the
// ids that pass registered exactly as given.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bindings/objects.h"
#include "facade_fixture.h"
#include "protocol/core/protocol_core.h"
#include "protocol_core_test_access.h"

namespace brenvik::ffi {
namespace services_bodies_test {

using testing::Device;

// One table of service ids drives two tests: the first registers each id and looks in the core's
// registry for the accepted ones, the second repeats the refused ones while another thread holds
// `inner`. The MeshServices object is built on a clone of the device's protocol, so both work on
// the same core and the same lock. A last test checks how errors from requests, responses and
// discovery reach the host.
struct IdCase {
  std::string id;
  const char* refusal;  // nullptr: registered as given
};

// Several entries pin the order and limits of the rules. 300 spaces break both the whitespace and
// the length rule, and whitespace is reported, so it is checked first. 256 bytes pass and 257 do
// not. Whitespace is judged by Unicode character, not by byte: C2 A0 is the no-break space.
std::vector<IdCase> id_cases() {
  return {
      {"", "service ID cannot be empty"},
      {"   ", "service ID cannot be whitespace-only"},
      {"\xC2\xA0", "service ID cannot be whitespace-only"},
      {"\t\n\v\f\r\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9"
       "\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80",
       "service ID cannot be whitespace-only"},
      {std::string(300, ' '), "service ID cannot be whitespace-only"},
      {std::string(257, 'a'), "service ID exceeds maximum length of 256"},
      {"__x", "service ID cannot start with '__' (reserved for protocol internals)"},
      {"__", "service ID cannot start with '__' (reserved for protocol internals)"},
      {std::string(256, 'a'), nullptr},
      {"_", nullptr},
      {"_printer", nullptr},
      {" a ", nullptr},
      {"\xE2\x80\x8B", nullptr},  // U+200B ZERO WIDTH SPACE is not White_Space
  };
}

// Returns an empty string when the registration succeeds, so callers can compare against "".
std::string register_error(MeshServices& s, const std::string& id) {
  auto r = body::meshservices_register_service(s, id, "1", {});
  return r.ok() ? "" : r.error().display();
}

TEST(MeshServicesBodies, ServiceIdRulesInOrderAndKeptAsGiven) {
  ManualClock clock;
  Device d("alice", clock);
  auto services = body::meshservices_ctor_new(d.p.clone());
  for (const IdCase& c : id_cases()) {
    // Long ids are traced by their size, such as "257 bytes", to keep failure output readable.
    SCOPED_TRACE(c.id.size() < 40 ? c.id : std::to_string(c.id.size()) + " bytes");
    auto r = body::meshservices_register_service(*services, c.id, "1.0", {{"k", "v"}});
    if (c.refusal) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), InterfaceError::Kind::InvalidConfig);
      EXPECT_EQ(r.error().display(),
                std::string("Invalid configuration: Invalid service ID: ") + c.refusal);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().display();
    // The guard must end with each round, because the next accepted registration needs `inner`
    // itself.
    auto g = (*d).lock_inner();
    ASSERT_TRUE(g.ok());
    EXPECT_TRUE(ProtocolCoreTestAccess::services(***g).registry().services().contains(c.id));
  }
  auto g = (*d).lock_inner();
  // Five ids in the table have no refusal, so this count also shows that the refused ones left
  // nothing behind.
  EXPECT_EQ(ProtocolCoreTestAccess::services(***g).registry().services().size(), 5u);
}

TEST(MeshServicesBodies, RefusalsDoNotWaitForTheInnerLock) {
  ManualClock clock;
  Device d("alice", clock);
  auto services = body::meshservices_ctor_new(d.p.clone());
  std::mutex m;
  std::condition_variable cv;
  bool held = false, release = false;
  std::thread holder([&] {
    auto g = (*d).lock_inner();
    std::unique_lock lk(m);
    held = true;
    cv.notify_all();
    // Waiting releases `m` but not `g`, so `inner` stays locked while the main thread goes on.
    cv.wait(lk, [&] { return release; });
  });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return held; });
  }
  for (const IdCase& c : id_cases())
    if (c.refusal) {
      // `release` is set only after this loop, so a refusal that waited for `inner` would hang the
      // test here.
      EXPECT_NE(register_error(*services, c.id), "") << c.refusal;
    }
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  holder.join();
  // With the lock free again, a valid id registers through the same object.
  EXPECT_EQ(register_error(*services, "printer"), "");
}

TEST(MeshServicesBodies, OperationsMapCoreErrors) {
  ManualClock clock;
  Device d("alice", clock);
  auto services = body::meshservices_ctor_new(d.p.clone());
  // Not started: the request's send is refused, a discovery still answers.
  auto req = body::meshservices_send_service_request(*services, "bob", "printer", "print", "x");
  ASSERT_FALSE(req.ok());
  EXPECT_EQ(req.error().kind(), InterfaceError::Kind::NotStarted);
  auto q = body::meshservices_discover_services(*services, std::nullopt);
  ASSERT_TRUE(q.ok());
  // 36 is the length of a UUID in its hyphenated text form.
  EXPECT_EQ(q->size(), 36u);
  auto bad_peer = body::meshservices_respond_to_service_request(*services, "r", "", "s", "ok", "");
  ASSERT_FALSE(bad_peer.ok());
  EXPECT_EQ(bad_peer.error().kind(), InterfaceError::Kind::InvalidArgument);
  // The protocol is still stopped, yet the size error wins over NotStarted, so the body size is
  // checked first. 65537 is one byte over the limit.
  auto big =
      body::meshservices_send_service_request(*services, "bob", "s", "m", std::string(65537, 'b'));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind(), InterfaceError::Kind::Service);
  EXPECT_EQ(big.error().display(),
            "Service error: payload too large: request body size 65537 exceeds maximum 65536");
  // Removing an id that was never registered is a success that carries false, not an error.
  EXPECT_FALSE(*body::meshservices_unregister_service(*services, "never"));
}

}  // namespace services_bodies_test
}  // namespace brenvik::ffi
