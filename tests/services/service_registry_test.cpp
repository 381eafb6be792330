// The registry's operations and its inbound handler, on a moved clock: the
// frames it returns, the events it asks for, what it remembers and forgets,
// and the drops it logs.
#include <gtest/gtest.h>

#include "services/service_registry.h"
#include "util/log.h"

namespace brenvik::services {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Names run from prefix0 to prefix(n-1) without zero padding. An n of 0 gives an empty list, which
// the discovery test uses for a device with no peers.
std::vector<std::string> peer_names(const char* prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

// Lines of the capture whose message begins with `text`.
size_t count_logs(const ScopedLogCapture& logs, std::string_view text) {
  // Only the start is compared, because a message can carry details after its fixed text, such as
  // size=131073 in the oversize warnings.
  size_t n = 0;
  for (const auto& e : logs.entries())
    if (e.message.starts_with(text)) ++n;
  return n;
}

// `hops` is the remaining budget written into the frame, not the hop count the transport passes
// beside it. The writer's result is dereferenced unchecked, so pass only fields that encode.
std::string query_frame(const std::string& id, const std::string& originator, uint8_t hops,
                        std::optional<std::string> service = std::nullopt) {
  return *write_discovery_query_frame(
      DiscoveryQueryPayload{id, originator, std::move(service), hops});
}

// The returned view points into m.content, so the message must outlive it. A wrong marker is
// recorded as a non-fatal failure and the text is still cut at the marker's length, so the parse
// that follows usually fails too.
std::string_view payload_of(const OutboundServiceMessage& m, std::string_view marker) {
  EXPECT_TRUE(m.content.starts_with(marker)) << m.content;
  return std::string_view(m.content).substr(marker.size());
}

// GoogleTest builds a new fixture for each test, so offered services, remembered queries and the
// clock start afresh every time.
class Registry : public ::testing::Test {
 protected:
  // Runs one inbound frame from `sender` with hop count 0 at device "me".
  std::optional<InboundServiceOutcome> in(std::string_view content, const std::string& sender,
                                          std::vector<std::string> candidates = {}) {
    // With the default empty candidate list a query has nobody to be forwarded to, so the messages
    // a test counts after `in` are answers only.
    return reg.handle_inbound(content, sender, 0, "me", candidates);
  }
  void offer(const std::string& id, std::string version = "1.0") {
    reg.register_service(ServiceInfo{id, std::move(version), {{"k", "v"}}});
  }

  // The clock must stay declared before the registry: members are constructed in declaration
  // order, and `reg` takes `clock` in its initializer.
  ManualClock clock;
  ServiceRegistry reg{clock};
};

TEST_F(Registry, RegisterReplacesWholeAndUnregisterSaysWhetherOneWasThere) {
  reg.register_service(ServiceInfo{"printer", "1", {{"color", "no"}, {"dpi", "300"}}});
  reg.register_service(ServiceInfo{"printer", "2", {{"color", "yes"}}});
  ASSERT_EQ(reg.services().size(), 1u);
  // The dpi entry of the first registration is gone, so a second registration replaces the
  // capabilities and does not merge them.
  EXPECT_EQ(reg.services().at("printer"), (ServiceInfo{"printer", "2", {{"color", "yes"}}}));
  // Ids are matched with their case, so "Printer" removes nothing and the entry is still there for
  // the next line.
  EXPECT_FALSE(reg.unregister_service("Printer"));
  EXPECT_TRUE(reg.unregister_service("printer"));
  EXPECT_FALSE(reg.unregister_service("printer"));
}

TEST_F(Registry, DiscoveryAsksAtMostTwentyPeersAndRemembersItsQuery) {
  // The sizes straddle the cap of 20: no peers, one, exactly at the cap, one past it, and well
  // past it.
  for (int n : {0, 1, 20, 21, 25}) {
    std::vector<std::string> peers = peer_names("peer-", n);
    auto d = reg.discover_services("me", peers, std::nullopt);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->query_id.size(), 36u);
    // The id is remembered even when n is 0 and nothing is sent, so a copy of the query arriving
    // later would count as a duplicate.
    EXPECT_TRUE(reg.has_seen_query(d->query_id)) << n;
    ASSERT_EQ(d->messages.size(), size_t(std::min(n, 20))) << n;
    std::vector<std::string> chosen;
    for (const auto& m : d->messages) {
      EXPECT_EQ(m.priority, MessagePriority::Medium);
      // One frame is shared by all recipients. Peers therefore see the same query id, which is
      // what lets them recognise copies reaching them by different paths.
      EXPECT_EQ(m.content, d->messages[0].content);
      chosen.push_back(m.recipient);
    }
    // Above the cap the choice is a seeded shuffle, so neither order nor membership can be
    // compared with `peers`. That case is checked against select_peers below.
    if (n <= 20) {
      EXPECT_EQ(chosen, peers) << "few peers are all asked, in order";
    }
    if (n > 0) {
      auto q = read_discovery_query(payload_of(d->messages[0], kDiscoveryQueryMarker));
      ASSERT_TRUE(q.ok());
      // A query started here leaves with a budget of 10 hops and, as no service was named, with no
      // service filter.
      EXPECT_EQ(*q, (DiscoveryQueryPayload{d->query_id, "me", std::nullopt, 10}));
      // The same peers, query and local id always choose the same peers.
      EXPECT_EQ(ServiceRegistry::select_peers(peers, 20, d->query_id, "me"), chosen);
    }
  }
}

// The exact order is pinned, not just the set. A change to the seed order, the step or the swap
// shows up here, while the discovery test, which compares the function with itself, would still
// pass.
TEST(SelectPeers, PinnedVectors) {
  // Computed independently from the rule: h = h*31 + byte over both seeds,
  // step = h ^ n, c = 7*step, swap idx[k] with idx[k + c % (n-k)], c += step.
  EXPECT_EQ(ServiceRegistry::select_peers(peer_names("p", 8), 5,
                                          "3f1c2a9e-0b7d-4c55-8e21-6a4f0d9b7c13", "alice"),
            (std::vector<std::string>{"p4", "p0", "p2", "p3", "p1"}));
  EXPECT_EQ(ServiceRegistry::select_peers(peer_names("p", 12), 5, "", ""),
            (std::vector<std::string>{"p0", "p9", "p10", "p6", "p8"}));
  // Names are padded to two digits so that each one shows its index. For seeds "q" and "me", h is
  // 113, then 113*31+109 = 3612, then 3612*31+101 = 112073. With n = 21, step = 112073 ^ 21 =
  // 112092 and c = 784644.
  std::vector<std::string> twenty_one;
  for (int i = 0; i < 21; ++i)
    twenty_one.push_back((i < 10 ? "peer-0" : "peer-") + std::to_string(i));
  // Following those numbers: 784644 % 21 = 0 keeps peer-00, 896736 % 20 = 16 swaps in index 17,
  // 1008828 % 19 = 4 swaps in index 6, and 1120920 % 18 = 6 swaps in index 9. These are the first
  // four names expected.
  EXPECT_EQ(ServiceRegistry::select_peers(twenty_one, 20, "q", "me"),
            (std::vector<std::string>{"peer-00", "peer-17", "peer-06", "peer-09", "peer-02",
                                      "peer-05", "peer-12", "peer-07", "peer-20", "peer-03",
                                      "peer-11", "peer-01", "peer-18", "peer-13", "peer-14",
                                      "peer-15", "peer-10", "peer-16", "peer-04", "peer-19"}));
}

TEST_F(Registry, RequestAndResponseLimitsAndTheirTexts) {
  // Both strings are exactly at their limits, 65536 and 256 bytes, and must be accepted. The
  // failing cases below start one byte higher.
  const std::string at_body(kMaxBodyBytes, 'b'), at_method(kMaxMethodBytes, 'm');
  auto ok = reg.send_service_request("bob", "printer", at_method, at_body);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->message.recipient, "bob");
  EXPECT_EQ(ok->message.priority, MessagePriority::High);
  auto req = read_request(payload_of(ok->message, kRequestMarker));
  ASSERT_TRUE(req.ok());
  // The request id handed to the caller must be the one inside the frame, since a response names
  // its request only by that id.
  EXPECT_EQ(*req, (RequestPayload{ok->request_id, "printer", at_method, at_body}));

  struct Case {
    size_t body, method;
    const char* text;
  };
  // The first case breaks both limits and expects the body's message, which fixes the order: body
  // first, then method. The 65537 and 257 cases are one past each limit.
  for (const Case& c : {
           Case{70000, 300, "payload too large: request body size 70000 exceeds maximum 65536"},
           Case{65537, 1, "payload too large: request body size 65537 exceeds maximum 65536"},
           Case{10, 300, "payload too large: method length 300 exceeds maximum 256"},
           Case{0, 257, "payload too large: method length 257 exceeds maximum 256"},
       }) {
    auto r = reg.send_service_request("bob", "printer", std::string(c.method, 'm'),
                                      std::string(c.body, 'b'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.text);
  }

  auto resp = reg.respond_to_service_request("r1", "alice", "printer", "ok", at_body);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(resp->recipient, "alice");
  EXPECT_EQ(resp->priority, MessagePriority::High);
  EXPECT_EQ(*read_response(payload_of(*resp, kResponseMarker)),
            (ResponsePayload{"r1", "printer", "ok", at_body}));
  // The status is tested before the body.
  auto bad =
      reg.respond_to_service_request("r1", "alice", "printer", "done", std::string(70000, 'b'));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid status: done (expected one of: ok, not_found, error)");
  // Status words are matched with their case, so "Ok" is refused although "ok" is valid.
  EXPECT_EQ(reg.respond_to_service_request("r1", "alice", "printer", "Ok", "").error().kind(),
            ServiceError::Kind::InvalidStatus);
  EXPECT_EQ(reg.respond_to_service_request("r1", "alice", "s", "error", std::string(65537, 'b'))
                .error()
                .message(),
            "payload too large: response body size 65537 exceeds maximum 65536");
  EXPECT_EQ(reg.seen_query_count(), 0u) << "requests and responses remember nothing";
}

TEST_F(Registry, QueryMemoryEvictsTheOldestAndExpiresAfterSixtySeconds) {
  for (size_t i = 0; i < ServiceRegistry::kMaxSeenQueries; ++i)
    reg.remember_query(std::to_string(i));
  EXPECT_EQ(reg.seen_query_count(), 10000u);
  // The memory is full, so this insert pushes out the oldest id, "0", and the count stays at
  // 10000. "1" is then the next to go.
  reg.remember_query("new");
  EXPECT_EQ(reg.seen_query_count(), 10000u);
  EXPECT_FALSE(reg.has_seen_query("0"));
  EXPECT_TRUE(reg.has_seen_query("1"));
  EXPECT_TRUE(reg.has_seen_query("new"));

  // The ids above were all remembered at time 0, which makes them 59.999 s old here. Adding "late"
  // evicts "1", which is why the count is still 10000.
  clock.advance(seconds(60) - milliseconds(1));
  reg.remember_query("late");
  reg.expire();
  EXPECT_EQ(reg.seen_query_count(), 10000u) << "59.999 s is still remembered";
  clock.advance(milliseconds(1));
  reg.expire();
  // At exactly 60 s an entry is due, so the whole first batch leaves at once and only "late", 1 ms
  // old, remains.
  EXPECT_EQ(reg.seen_query_count(), 1u);
  // The order queue is checked beside the id set because a refresh queues a second entry. An
  // expiry that cleaned only the set would let the queue grow without limit.
  EXPECT_EQ(reg.seen_order_size(), 1u);
  EXPECT_TRUE(reg.has_seen_query("late"));
  clock.advance(seconds(60));
  reg.expire();
  EXPECT_EQ(reg.seen_query_count(), 0u);
  EXPECT_EQ(reg.seen_order_size(), 0u);

  // Remembering an id again refreshes its time: 60 s counts from then.
  reg.remember_query("again");
  clock.advance(seconds(30));
  reg.remember_query("again");
  clock.advance(seconds(30));
  reg.expire();
  // 60 s after the first insert its queue entry is due, but the id was refreshed at 30 s and must
  // survive until 90 s.
  EXPECT_TRUE(reg.has_seen_query("again"));
  clock.advance(seconds(30));
  reg.expire();
  EXPECT_FALSE(reg.has_seen_query("again"));
  EXPECT_EQ(reg.seen_order_size(), 0u);
}

// Ids of every length a peer may send, short, as long as this device's own
// (UUID text) and longer: a refreshed id outlives its first entry, an id
// evicted at the cap while a later entry of it is still queued can come back,
// and each id goes with its latest entry.
TEST_F(Registry, QueryMemoryKeepsIdsOfAnyLengthThroughRefreshEvictionAndExpiry) {
  const std::vector<std::string> ids = {"",
                                        "q",
                                        std::string(36, 'u'),
                                        std::string(40, 'x'),
                                        std::string(41, 'y'),
                                        std::string(300, 'z')};
  // Each id gets one entry at 0 s and another at 30 s, with "fresh" added at 40 s. The checks
  // below fall at 60, 90 and 100 s.
  for (const auto& id : ids) reg.remember_query(id);
  clock.advance(seconds(30));
  for (const auto& id : ids) reg.remember_query(id);
  clock.advance(seconds(10));
  reg.remember_query("fresh");
  clock.advance(seconds(20));
  reg.expire();  // the first entries are due, the ids stay with their later ones
  for (const auto& id : ids) EXPECT_TRUE(reg.has_seen_query(id)) << id.size();
  // Only the six later entries and the one for "fresh" are left, seven in all. The six first
  // entries were removed without forgetting their ids.
  EXPECT_EQ(reg.seen_order_size(), ids.size() + 1);
  clock.advance(seconds(30));
  reg.expire();  // now the later entries are due, "fresh" is 50 s old
  for (const auto& id : ids) EXPECT_FALSE(reg.has_seen_query(id)) << id.size();
  EXPECT_TRUE(reg.has_seen_query("fresh"));
  EXPECT_EQ(reg.seen_query_count(), 1u);
  EXPECT_EQ(reg.seen_order_size(), 1u);
  clock.advance(seconds(10));
  reg.expire();
  EXPECT_EQ(reg.seen_query_count(), 0u);

  // At the cap the front entry's id is forgotten even when a later entry of
  // it is queued; remembered again, it lives by its newest entry only.
  const std::string a(50, 'a');
  reg.remember_query(a);
  // This adds 9998 numbered ids to `a`, making 9999. One slot stays free, so the refresh of `a`
  // and then "b" both fit without an eviction.
  for (size_t i = 1; i < ServiceRegistry::kMaxSeenQueries - 1; ++i)
    reg.remember_query(std::to_string(i));
  clock.advance(seconds(1));
  reg.remember_query(a);  // refreshed: 9999 ids, 10000 entries
  reg.remember_query("b");
  EXPECT_TRUE(reg.has_seen_query(a));
  reg.remember_query("c");  // evicts the front entry's id, `a`
  EXPECT_FALSE(reg.has_seen_query(a));
  EXPECT_EQ(reg.seen_query_count(), 10000u);
  clock.advance(seconds(1));
  // The refreshed entry of `a`, from 1 s, is still queued but now stale. The id belongs to the
  // entry made here at 2 s, and the new front of the queue is "1".
  reg.remember_query(a);  // evicts "1"
  EXPECT_FALSE(reg.has_seen_query("1"));
  EXPECT_TRUE(reg.has_seen_query(a));
  // The clock now stands 61 s after the first insert of `a`. Entries from 0 s and 1 s are due,
  // including those of "b" and "c", while the newest entry of `a` is 59 s old.
  clock.advance(seconds(59));
  reg.expire();  // the refreshed entry of `a` is due, not its newest
  EXPECT_TRUE(reg.has_seen_query(a));
  EXPECT_FALSE(reg.has_seen_query("b"));
  EXPECT_EQ(reg.seen_query_count(), 1u);
  EXPECT_EQ(reg.seen_order_size(), 1u);
  clock.advance(seconds(1));
  reg.expire();
  EXPECT_FALSE(reg.has_seen_query(a));
  EXPECT_EQ(reg.seen_order_size(), 0u);
}

TEST_F(Registry, QueryIsAnsweredOnceWithinAMinuteAndAgainAfterExpiry) {
  offer("printer");
  const std::string q = query_frame("q1", "alice", 3);
  auto first = in(q, "alice");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->messages.size(), 1u);
  {
    ScopedLogCapture logs(LogLevel::Debug);
    clock.advance(seconds(30));
    // The copy comes from another neighbour, so duplicates are recognised by query id and not by
    // sender.
    auto again = in(q, "carol");
    ASSERT_TRUE(again);
    // A duplicate still yields an outcome, only an empty one: the frame was recognised as the
    // registry's own and must not be passed on as an ordinary message.
    EXPECT_TRUE(again->messages.empty());
    EXPECT_EQ(count_logs(logs, "Duplicate discovery query, skipping"), 1u);
  }
  // The duplicate did not refresh the remembered time: 60 s after the first.
  clock.advance(seconds(30));
  reg.expire();
  EXPECT_FALSE(reg.has_seen_query("q1"));
  EXPECT_EQ(in(q, "alice")->messages.size(), 1u);
  // The query a device starts itself comes back as a duplicate.
  auto mine = reg.discover_services("me", std::vector<std::string>{"bob"}, std::nullopt);
  // "printer" is on offer and the query names no service, so an unknown id would be answered. The
  // empty result can only come from discover_services having remembered its own id.
  EXPECT_TRUE(in(query_frame(mine->query_id, "me", 9), "bob")->messages.empty());
}

TEST_F(Registry, QueryAnswersMatchesThenForwardsWithinItsBudget) {
  offer("printer", "2.0");
  offer("scanner");
  const std::vector<std::string> eight = peer_names("n", 8);
  std::vector<std::string> candidates = eight;
  candidates.push_back("alice");  // the originator is never asked
  struct Case {
    uint8_t arriving;
    std::optional<std::string> service;
    size_t answers;
    std::optional<uint8_t> forwarded;  // none: not forwarded
  };
  // The forwarded budget is min(arriving, 10) - 1: 1 becomes 0, 10 becomes 9, and 200 and 255 are
  // first cut to 10, so a peer cannot extend a query's reach with a large number. An arriving 0 is
  // still answered but goes no further.
  const Case cases[] = {
      {1, "printer", 1, 0}, {0, std::nullopt, 2, std::nullopt}, {200, "printer", 1, 9},
      {255, "fax", 0, 9},   {10, std::nullopt, 2, 9},
  };
  int n = 0;
  for (const Case& c : cases) {
    ScopedLogCapture logs(LogLevel::Debug);
    // Each case needs its own id, or every case after the first would be skipped as a duplicate.
    const std::string id = "q" + std::to_string(n++);
    auto out = reg.handle_inbound(query_frame(id, "alice", c.arriving, c.service), "relay", 4, "me",
                                  candidates);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->events.empty());
    // This must stay fatal: the loop below indexes that many messages, and the later subtraction
    // is unsigned and would wrap if there were fewer.
    ASSERT_GE(out->messages.size(), c.answers);
    for (size_t i = 0; i < c.answers; ++i) {
      const auto& m = out->messages[i];
      EXPECT_EQ(m.recipient, "relay") << "answers go to the neighbour that delivered the query";
      EXPECT_EQ(m.priority, MessagePriority::Medium);
      auto r = read_discovery_response(payload_of(m, kDiscoveryResponseMarker));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->query_id, id);
      EXPECT_EQ(r->provider_peer_id, "me");
      // The 4 is the hop count passed to handle_inbound for the query frame. It tells the asker
      // how far away the provider is.
      EXPECT_EQ(r->hop_count, 4);
      EXPECT_EQ(r->originator, "alice");
      // The version is looked up by the service id in the answer, so the test does not depend on
      // the order in which two services are answered.
      EXPECT_EQ(r->version, reg.services().at(r->service_id).version);
    }
    const size_t forwards = out->messages.size() - c.answers;
    if (!c.forwarded) {
      EXPECT_EQ(forwards, 0u);
      EXPECT_EQ(count_logs(logs, "Discovery query reached max hops, not forwarding"), 1u);
      continue;
    }
    ASSERT_EQ(forwards, 5u) << int(c.arriving);
    std::vector<std::string> chosen;
    for (size_t i = c.answers; i < out->messages.size(); ++i) {
      const auto& m = out->messages[i];
      auto q = read_discovery_query(payload_of(m, kDiscoveryQueryMarker));
      ASSERT_TRUE(q.ok());
      // A forwarded query keeps its id, originator and service, and only the budget changes. A new
      // id would defeat duplicate detection further along.
      EXPECT_EQ(*q, (DiscoveryQueryPayload{id, "alice", c.service, *c.forwarded}));
      chosen.push_back(m.recipient);
    }
    // The choice is made from the list with the originator already removed, which is why `eight`
    // and not `candidates` gives the same five. Filtering after choosing could leave fewer than
    // five.
    EXPECT_EQ(chosen, ServiceRegistry::select_peers(eight, 5, id, "me"));
    EXPECT_EQ(count_logs(logs, "Processed service discovery query"), 1u);
  }
  // The sender and the originator are left out even when they are the only
  // candidates; five or fewer candidates are all asked.
  auto few = reg.handle_inbound(query_frame("few", "alice", 5), "relay", 0, "me",
                                std::vector<std::string>{"relay", "alice", "x", "y"});
  // No service is named, so both offered services answer first, followed by one forward each to x
  // and y in candidate order.
  ASSERT_EQ(few->messages.size(), 2u + 2u);
  EXPECT_EQ(few->messages[2].recipient, "x");
  EXPECT_EQ(few->messages[3].recipient, "y");
}

TEST_F(Registry, DiscoveryResponsesAreDeliveredHereOrRelayedUnchanged) {
  DiscoveryResponsePayload r{"q", "printer", "2.0", "bob", {{"dpi", "600"}}, 3, "me"};
  const std::string frame = *write_discovery_response_frame(r);
  auto here = in(frame, "bob");
  ASSERT_TRUE(here);
  EXPECT_TRUE(here->messages.empty());
  ASSERT_EQ(here->events.size(), 1u);
  // The event's hop count of 3 comes from the payload. The transport's count, which `in` sets to
  // 0, is not used here.
  EXPECT_EQ(std::get<ServiceDiscoveredEvent>(here->events[0]),
            (ServiceDiscoveredEvent{"q", "printer", "2.0", "bob", {{"dpi", "600"}}, 3}));

  // Without an originator it is ours too.
  auto bare = in(R"(__SVC_DISC_R__{"query_id":"q","service_id":"s","version":"1",)"
                 R"("provider_peer_id":"bob","capabilities":{},"hop_count":0})",
                 "bob");
  ASSERT_EQ(bare->events.size(), 1u);

  r.originator = "alice";
  // The two trailing spaces would vanish if the response were parsed and written again, so finding
  // them in the relayed message proves that the original bytes are passed on.
  const std::string far = *write_discovery_response_frame(r) + "  ";
  auto relayed = in(far, "bob");
  EXPECT_TRUE(relayed->events.empty());
  ASSERT_EQ(relayed->messages.size(), 1u);
  EXPECT_EQ(relayed->messages[0], (OutboundServiceMessage{"alice", far, MessagePriority::Medium}));
}

TEST_F(Registry, RequestsForUnofferedServicesAreAnsweredNotFoundByTheDevice) {
  offer("printer");
  // The registry answers by itself and raises no event, so the host never sees requests for
  // services it does not offer.
  auto missing = in(*write_request_frame(RequestPayload{"r1", "scanner", "scan", "x"}), "alice");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->events.empty());
  ASSERT_EQ(missing->messages.size(), 1u);
  EXPECT_EQ(missing->messages[0].recipient, "alice");
  EXPECT_EQ(missing->messages[0].priority, MessagePriority::High);
  EXPECT_EQ(*read_response(payload_of(missing->messages[0], kResponseMarker)),
            (ResponsePayload{"r1", "scanner", "not_found", ""}));

  auto found = in(*write_request_frame(RequestPayload{"r2", "printer", "print", "doc"}), "alice");
  // For an offered service nothing is sent yet. The reply follows only when the host calls
  // respond_to_service_request with the id and sender from this event.
  EXPECT_TRUE(found->messages.empty());
  ASSERT_EQ(found->events.size(), 1u);
  EXPECT_EQ(std::get<ServiceRequestEvent>(found->events[0]),
            (ServiceRequestEvent{"r2", "printer", "print", "doc", "alice"}));

  // This registry never sent a request "r2", yet each response is delivered. Responses are not
  // matched against outstanding requests, so the host has to check the id itself.
  for (auto status : {"ok", "not_found", "error"}) {
    auto got = in(*write_response_frame(ResponsePayload{"r2", "printer", status, "b"}), "bob");
    ASSERT_EQ(got->events.size(), 1u) << status;
    EXPECT_EQ(std::get<ServiceResponseEvent>(got->events[0]),
              (ServiceResponseEvent{"r2", "printer", status, "b", "bob"}));
  }
}

TEST_F(Registry, BadFramesAreDroppedWithTheirWarnings) {
  offer("printer");
  // One byte over the body limit but far below the 131072-byte payload limit, so it is the body
  // check that rejects the frame.
  const std::string pad_body(kMaxBodyBytes + 1, 'b');
  struct Case {
    std::string content;
    const char* log;
  };
  // Besides broken JSON the list holds valid JSON with bad content: a hop budget of 256, which
  // does not fit in a uint8_t, a status in the wrong case, and an array or empty object where
  // fields are required.
  const Case cases[] = {
      {R"(__SVC_REQ__{"request_id":"r","service_id":"printer","method":"m","body":")" + pad_body +
           "\"}",
       "Service request body too large, dropping"},
      {R"(__SVC_REQ__{"request_id":"r","service_id":"printer","method":")" +
           std::string(kMaxMethodBytes + 1, 'm') + R"(","body":""})",
       "Service request method too long, dropping"},
      {R"(__SVC_RESP__{"request_id":"r","service_id":"s","status":"ok","body":")" + pad_body +
           "\"}",
       "Service response body too large, dropping"},
      {R"(__SVC_RESP__{"request_id":"r","service_id":"s","status":"Ok","body":""})",
       "Service response with invalid status, dropping"},
      {"__SVC_DISC_Q__", "Failed to parse service discovery query payload"},
      {"__SVC_DISC_Q__{\"query_id\":\"q\",\"originator\":\"o\",\"remaining_hops\":256}",
       "Failed to parse service discovery query payload"},
      {"__SVC_DISC_R__[]", "Failed to parse service discovery response payload"},
      {"__SVC_REQ__{}", "Failed to parse service request payload"},
      {"__SVC_RESP__nope", "Failed to parse service response payload"},
  };
  for (const Case& c : cases) {
    ScopedLogCapture logs(LogLevel::Debug);
    auto out = in(c.content, "mallory");
    // A dropped frame still returns an outcome, which says that it was a service frame and has
    // been dealt with. Only content without a full marker returns none.
    ASSERT_TRUE(out) << c.log;
    EXPECT_TRUE(out->messages.empty()) << c.log;
    EXPECT_TRUE(out->events.empty()) << c.log;
    EXPECT_EQ(count_logs(logs, c.log), 1u) << c.log;
  }
  // "__SVC_" with none of the four markers, or a marker cut short, is not a
  // service frame at all.
  for (const char* other :
       {"__SVC_", "__SVC_REQ_", "__SVC_REQ_{}", "__SVC_DISC__{}", "__SVC_RESP_"})
    EXPECT_FALSE(in(other, "mallory")) << other;
}

TEST_F(Registry, PayloadBoundIsExactlyOneHundredTwentyEightKibibytes) {
  offer("printer");
  // Whitespace after the value is allowed, so padding makes any size.
  auto padded = [](std::string frame, std::string_view marker, size_t payload_size) {
    // The marker is left out of the bound, so its length is added on top. resize would cut a
    // longer frame short, which the small frames used here avoid.
    frame.resize(marker.size() + payload_size, ' ');
    return frame;
  };
  struct Kind {
    std::string frame;
    std::string_view marker;
    const char* too_large;
  };
  // Each frame is built to have exactly one effect when accepted: one forward to "x", one
  // discovery event, one not_found answer, one response event. That lets a single sum check all
  // four kinds.
  const Kind kinds[] = {
      {query_frame("qb", "alice", 1, "fax"), kDiscoveryQueryMarker,
       "Discovery query payload too large, dropping"},
      {*write_discovery_response_frame({"q", "s", "1", "bob", {}, 0, ""}), kDiscoveryResponseMarker,
       "Discovery response payload too large, dropping"},
      {*write_request_frame({"r", "fax", "m", ""}), kRequestMarker,
       "Service request payload too large, dropping"},
      {*write_response_frame({"r", "s", "ok", ""}), kResponseMarker,
       "Service response payload too large, dropping"},
  };
  for (const Kind& k : kinds) {
    ScopedLogCapture logs(LogLevel::Debug);
    // The oversize frame goes first on purpose. Had the query "qb" been remembered before the size
    // check, the copy at the limit below would be dropped as a duplicate.
    auto over = in(padded(k.frame, k.marker, kMaxFramePayloadBytes + 1), "alice", {"x"});
    ASSERT_TRUE(over);
    EXPECT_TRUE(over->messages.empty() && over->events.empty()) << k.too_large;
    ASSERT_EQ(count_logs(logs, k.too_large), 1u);
    EXPECT_NE(logs.entries().back().message.find("size=131073"), std::string::npos);
    auto at = in(padded(k.frame, k.marker, kMaxFramePayloadBytes), "alice", {"x"});
    ASSERT_TRUE(at);
    EXPECT_EQ(at->messages.size() + at->events.size(), 1u) << k.too_large;
  }
}

}  // namespace
}  // namespace brenvik::services
