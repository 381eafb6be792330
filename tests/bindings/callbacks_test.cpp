// Host callback interfaces through a C vtable fake: storage replies and their
// conversion by the adapters, unreadable replies, table registration and the
// free slot, and the no-error callbacks.
#include <gtest/gtest.h>

#include "bindings/storage_adapters.h"
#include "fake_host.h"

namespace brenvik::ffi {
namespace callbacks_test {
using testing::be32;
using testing::cat;
using testing::FakeHost;
using testing::Reply;
using testing::str_field;
using MK = MlsStorageError::Kind;
using SK = StateStorageError::Kind;

// Handles 11 and 22 stand for two host objects behind the two storage interfaces; each adapter
// wraps its proxy and turns replies into typed results. The host is declared first and so
// destroyed last, which keeps it there while the proxies go and their handles are freed through
// its table.
struct StorageFixture : ::testing::Test {
  FakeHost host;
  std::shared_ptr<MlsStorageProviderProxy> mls_proxy = make_proxy<MlsStorageProviderProxy>(11);
  std::shared_ptr<ProtocolStateStorageProviderProxy> state_proxy =
      make_proxy<ProtocolStateStorageProviderProxy>(22);
  MlsStorageAdapter mls{mls_proxy};
  StateStorageAdapter state{state_proxy};
  // The member initialisers have already made both proxies when this body registers the tables, so
  // a proxy must look its table up when it is called, not when it is made.
  StorageFixture() { host.register_all(); }
};

TEST_F(StorageFixture, LoadRepliesAreReadExactly) {
  // A reply holds a status code, error bytes and optional return bytes. Status 0 is success, and
  // the lone tag byte 0 means that no value is stored.
  host.script.push_back(Reply{0, {}, Bytes{0}});
  auto absent = mls.load("t", "k");
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  // Tag 1 announces a value: the next four bytes are its big-endian length, here 3, and exactly
  // that many bytes follow.
  host.script.push_back(Reply{0, {}, Bytes{1, 0, 0, 0, 3, 'a', 'b', 'c'}});
  auto value = mls.load("t", "k");
  ASSERT_TRUE(value.ok());
  EXPECT_EQ(**value, (Bytes{'a', 'b', 'c'}));

  // The length takes one byte, 'a', so 'x' is left over once the value has been read.
  host.script.push_back(Reply{0, {}, Bytes{1, 0, 0, 0, 1, 'a', 'x'}});
  try {
    (void)mls.load("t", "k");
    FAIL() << "a reply with an extra byte must be a fault";
  } catch (const CallbackFault& f) {
    EXPECT_NE(std::string(f.what()).find("junk data left in buffer after lifting (count: "),
              std::string::npos);
  }
}

// A compared load reads the host's reply in place; it must make the same
// call and give what a plain load gives: the same value when it differs from
// the expected one, the same errors and the same faults.
TEST_F(StorageFixture, ComparedLoadsAnswerAsLoadsDo) {
  const Bytes abc = {'a', 'b', 'c'};
  // Against a stored "abc" these are an absent value, an empty one, an equal one, one of the same
  // length that differs in its last byte, and a shorter prefix. Absent and empty must stay
  // distinct.
  const std::optional<Bytes> expectations[] = {std::nullopt, Bytes{}, abc, Bytes{'a', 'b', 'd'},
                                               Bytes{'a', 'b'}};
  const std::vector<Reply> replies = {
      Reply{0, {}, Bytes{0}},                             // nothing stored
      Reply{0, {}, Bytes{1, 0, 0, 0, 0}},                 // an empty value
      Reply{0, {}, Bytes{1, 0, 0, 0, 3, 'a', 'b', 'c'}},  // "abc"
      Reply{0, {}, Bytes{1, 0, 0, 0, 1, 'a', 'x'}},       // junk after the value
      Reply{0, {}, Bytes{2}},                             // an unknown tag
      Reply{0, {}, Bytes{1, 0, 0, 0, 9, 'a'}},            // a length past the end
      Reply{0, {}, Bytes{}},                              // no bytes at all
      Reply{0, {}, Bytes{0, 0}},                          // junk after nothing
      Reply{0, {}, Bytes{1, 0x80, 0, 0, 0}},              // a negative length
      Reply{0, {}, Bytes{1, 0, 0, 0}},                    // a cut length
      Reply{1, be32(4), std::nullopt},                    // declared: not found
      Reply{1, be32(2), std::nullopt},                    // declared: load failed
      Reply{2, to_bytes("io"), std::nullopt},             // unexpected failure
      Reply{1, be32(9), std::nullopt},                    // unreadable declared error
  };
  using Plain = std::variant<std::optional<Bytes>, MlsStorageError, std::string>;
  // All 14 replies meet all 5 expectations, 70 pairs. Each outcome is folded into one Plain, whose
  // string alternative holds a fault's text, so values, errors and faults compare with one check.
  for (size_t i = 0; i < replies.size(); ++i) {
    for (const auto& expected : expectations) {
      SCOPED_TRACE("reply " + std::to_string(i) + ", expecting " +
                   (expected ? std::to_string(expected->size()) + " bytes" : "nothing"));
      host.calls.clear();
      host.script.push_back(replies[i]);
      Plain plain;
      try {
        auto r = mls.load("t", "k");
        plain = r.ok() ? Plain(*r) : Plain(r.error());
      } catch (const CallbackFault& f) {
        plain = std::string(f.what());
      }
      // Each call uses up one scripted reply, so the compared load needs its own copy of the same
      // one.
      host.script.push_back(replies[i]);
      Plain compared;
      try {
        auto r = mls.load_compared("t", "k", expected, true);
        if (!r.ok()) {
          compared = r.error();
        } else {
          // Equal is reported as such, with nothing copied; a differing
          // answer is carried as load() gives it.
          EXPECT_EQ(r->same, std::holds_alternative<std::optional<Bytes>>(plain) &&
                                 std::get<std::optional<Bytes>>(plain) == expected);
          // A match brings no value back, so the expected one is put in its place before the
          // outcome is compared with the plain load's.
          compared = r->same ? Plain(expected) : Plain(r->value);
          if (r->same) {
            EXPECT_FALSE(r->value.has_value());
          }
        }
      } catch (const CallbackFault& f) {
        compared = std::string(f.what());
      }
      EXPECT_EQ(compared, plain);
      EXPECT_EQ(host.calls, (std::vector<std::string>{"load k", "load k"}));
    }
  }
}

TEST_F(StorageFixture, DeclaredErrorsMapByOperation) {
  // The operation, not the reported variant, picks the kind for the general failures: variant 1
  // (store failed) answering a load becomes LoadFailed, yet keeps the text "Store failed".
  // Variants 4 and 5 keep their own kind under the operations tried here; 4 carries the key "k"
  // instead of a text.
  struct Case {
    const char* what;
    int32_t variant;
    StorageOp op;
    MlsStorageError mls;
    StateStorageError state;
    std::string state_display;
  };
  const std::vector<Case> cases = {
      {"store failed",
       1,
       StorageOp::Store,
       {MK::StoreFailed, "Store failed"},
       {SK::Store, "Store failed"},
       "Failed to store protocol state: Store failed"},
      {"load answered with StoreFailed",
       1,
       StorageOp::Load,
       {MK::LoadFailed, "Store failed"},
       {SK::Load, "Store failed"},
       "Failed to load protocol state: Store failed"},
      {"delete failed",
       3,
       StorageOp::Delete,
       {MK::DeleteFailed, "Delete failed"},
       {SK::Delete, "Delete failed"},
       "Failed to delete protocol state: Delete failed"},
      {"load not found",
       4,
       StorageOp::Load,
       {MK::KeyNotFound, "k"},
       {SK::NotFound, "k"},
       "Protocol state entry not found: k"},
      {"store corrupted",
       5,
       StorageOp::Store,
       {MK::CorruptedData, "Data corrupted"},
       {SK::Corrupted, "Data corrupted"},
       "Protocol state entry corrupted: Data corrupted"},
  };
  for (const auto& c : cases) {
    // Returns nothing when the call succeeded, so the ASSERT_TRUE below catches an error that got
    // lost.
    auto run_mls = [&]() -> std::optional<MlsStorageError> {
      host.script.push_back(Reply{1, be32(c.variant), std::nullopt});
      switch (c.op) {
        case StorageOp::Store: {
          auto r = mls.store("t", "k", Bytes{1});
          return r.ok() ? std::nullopt : std::optional(r.error());
        }
        case StorageOp::Load: {
          auto r = mls.load("t", "k");
          return r.ok() ? std::nullopt : std::optional(r.error());
        }
        case StorageOp::Delete: {
          auto r = mls.delete_("t", "k");
          return r.ok() ? std::nullopt : std::optional(r.error());
        }
      }
      return std::nullopt;
    };
    auto run_state = [&]() -> std::optional<StateStorageError> {
      host.script.push_back(Reply{1, be32(c.variant), std::nullopt});
      switch (c.op) {
        case StorageOp::Store: {
          auto r = state.store("t", "k", Bytes{1});
          return r.ok() ? std::nullopt : std::optional(r.error());
        }
        case StorageOp::Load: {
          auto r = state.load("t", "k");
          return r.ok() ? std::nullopt : std::optional(r.error());
        }
        case StorageOp::Delete: {
          auto r = state.delete_("t", "k");
          return r.ok() ? std::nullopt : std::optional(r.error());
        }
      }
      return std::nullopt;
    };
    auto m = run_mls();
    ASSERT_TRUE(m) << c.what;
    EXPECT_EQ(*m, c.mls) << c.what;
    auto s = run_state();
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(*s, c.state) << c.what;
    EXPECT_EQ(s->message(), c.state_display) << c.what;
  }
}

// A listing has no single key to name, so the error that holds "k" for a load holds an empty key
// here.
TEST_F(StorageFixture, ListKeysNotFoundHoldsTheEmptyKey) {
  host.script.push_back(Reply{1, be32(4), std::nullopt});
  auto r = mls.list_keys("t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (MlsStorageError{MK::KeyNotFound, ""}));
}

TEST_F(StorageFixture, UnreadableDeclaredErrorsAreFaults) {
  // The readable variants run from 1 to 5, so 6 and 0 are out of range; {0, 0, 5} is one byte
  // short of a 32-bit number, and the last is a valid 5 followed by a stray byte.
  for (const Bytes& error : {be32(6), be32(0), Bytes{0, 0, 5}, cat({be32(5), {0}})}) {
    host.script.push_back(Reply{1, error, std::nullopt});
    EXPECT_THROW((void)state.store("t", "k", Bytes{1}), CallbackFault);
  }
}

// An unexpected host failure is an ordinary storage error of the operation,
// carrying the host's message, never a fault that would poison a caller's lock.
TEST_F(StorageFixture, UnexpectedHostFailureBecomesTheOperationsFailure) {
  host.script.push_back(Reply{2, to_bytes("disk full"), std::nullopt});
  auto s = state.store("t", "k", Bytes{1});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "Failed to store protocol state: disk full");

  host.script.push_back(Reply{2, to_bytes("io"), std::nullopt});
  auto l = mls.load("t", "k");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error(), (MlsStorageError{MK::LoadFailed, "io"}));

  // Status 7 is neither of the two failure codes used above and brings no text, so the operation's
  // own default wording is filled in.
  host.script.push_back(Reply{7, {}, std::nullopt});
  auto d = mls.delete_("t", "k");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error(), (MlsStorageError{MK::DeleteFailed, "Delete failed"}));
}

TEST_F(StorageFixture, StoreLoadExistsAndClearStopsAtTheFirstFailure) {
  // With nothing scripted the fake answers from its own data map, which the stores fill.
  ASSERT_TRUE(mls.store("t", "a", Bytes{1, 2}).ok());
  ASSERT_TRUE(mls.store("t", "b", Bytes{}).ok());
  ASSERT_TRUE(mls.store("t", "c", Bytes{3}).ok());
  EXPECT_EQ(host.data["a"], (Bytes{1, 2}));
  // An empty value still counts as an existing key.
  EXPECT_TRUE(*mls.exists("t", "b"));
  EXPECT_FALSE(*mls.exists("t", "zz"));

  host.calls.clear();
  // The listing answers a, b, c; the second delete fails.
  host.script.push_back(
      Reply{0, {}, cat({be32(3), str_field("a"), str_field("b"), str_field("c")})});
  host.script.push_back(Reply{});  // delete a: answered from the data
  host.script.push_back(Reply{1, be32(3), std::nullopt});
  auto r = mls.clear("t");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (MlsStorageError{MK::DeleteFailed, "Delete failed"}));
  // The keys are listed and then deleted one by one; b's failure ends the run, so c is not even
  // asked for, while a stays deleted.
  EXPECT_EQ(host.calls, (std::vector<std::string>{"list t", "delete a", "delete b"}));
  EXPECT_FALSE(host.data.count("a"));
  EXPECT_TRUE(host.data.count("c"));

  host.data.clear();
  host.calls.clear();
  EXPECT_TRUE(mls.clear("t").ok());
  EXPECT_EQ(host.calls, (std::vector<std::string>{"list t"}));
}

TEST(CallbackTables, FreeSlotRunsOnceWhenTheLastReferenceGoes) {
  FakeHost host;
  host.register_all();
  {
    auto p = make_proxy<EventCallbackProxy>(5);
    auto q = p;
    p.reset();
    // q still refers to the same proxy, so dropping p frees nothing.
    EXPECT_TRUE(host.freed.empty());
  }
  EXPECT_EQ(host.freed, (std::vector<uint64_t>{5}));
}

TEST(CallbackTables, MissingTableIsAFaultAndTheLatestTableWins) {
  FakeHost host;
  // Tables are registered for the whole process, so one left by an earlier test is removed first.
  // Making the proxy still works; the fault comes with the call.
  register_callback_table(CallbackInterface::ProtocolStateStorageProvider, nullptr);
  {
    auto p = make_proxy<ProtocolStateStorageProviderProxy>(9);
    EXPECT_THROW((void)p->load("t", "k"), CallbackFault);
  }
  EXPECT_TRUE(host.freed.empty()) << "no table, nobody to free through";

  // The lambda below must turn into a plain C function pointer and so cannot capture; the counter
  // has to be static for it to be reached.
  static int second_calls = 0;
  static const BrenvikFfiVTableEventCallback second{
      &FakeHost::free_fn, &FakeHost::clone_fn,
      [](uint64_t, BrenvikFfiByteBuffer e, uint8_t*, BrenvikFfiCallStatus*) {
        testing::take(e);
        ++second_calls;
      }};
  host.register_all();
  // Replaces the event table that register_all() has just set, so the event goes to the second
  // table and the first host records no call.
  brenvik_ffi_fn_init_callback_vtable_eventcallback(&second);
  auto p = make_proxy<EventCallbackProxy>(1);
  EXPECT_TRUE(p->on_event("{}").ok());
  EXPECT_EQ(second_calls, 1);
  EXPECT_TRUE(host.calls.empty());
}

TEST(CallbackTables, NoErrorMethodsReportFailuresAsFaultTexts) {
  FakeHost host;
  host.register_all();
  auto p = make_proxy<EventCallbackProxy>(1);
  // on_event declares no error type, so even a status 1 with readable bytes can only be reported
  // as a text.
  host.script.push_back(Reply{1, be32(1), std::nullopt});
  auto r1 = p->on_event("{\"a\":1}");
  ASSERT_FALSE(r1.ok());
  EXPECT_EQ(r1.error(), "Callback interface method returned unexpected error");
  // The reason is shown as a quoted, escaped literal: the inner quotes and the newline of the
  // host's text come back as backslash sequences.
  host.script.push_back(Reply{2, to_bytes("boom \"x\"\n"), std::nullopt});
  auto r2 = p->on_event("{}");
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error(),
            "Callback interface failure: UnexpectedCallbackError(reason: \"boom \\\"x\\\"\\n\")");
  EXPECT_EQ(host.calls.front(), "event {\"a\":1}");
}

}  // namespace callbacks_test
}  // namespace brenvik::ffi
