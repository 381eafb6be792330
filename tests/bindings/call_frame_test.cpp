// The call frame, driven through generated wrappers: conversion failures with
// their exact texts, reference counts on every path, expected errors, faults,
// and the buffer, handle and future exports.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>

#include "bindings/codec.h"
#include "bindings/ffi_types.h"
#include "bindings/future.h"
#include "bindings/handle.h"
#include "ffi_test_util.h"
#include "probe_exports.h"
#include "probe_object.h"

namespace brenvik::ffi {
namespace call_frame_test {
using testing::be32;
using testing::cat;
using testing::fresh_status;
using testing::host_buffer;
using testing::str_field;
using testing::take;
using testing::take_error_text;
using testing::take_text;

// A probe object the test holds one reference to.
struct ProbeFixture {
  // A fresh fixture starts at a count of 1, this reference.
  Ref<Probe> owner = Ref<Probe>::make();
  // Reading the handle adds no reference, so it must not be passed where the callee takes one
  // over; use dup() there.
  uint64_t h() const { return owner.handle(); }
  // The host's duplicate for one call.
  uint64_t dup() const { return handle_clone(h()); }
  // 1 means that the owner's reference is the sole one left. A wrapper that failed to release its
  // duplicate would leave 2 here.
  int64_t count() const { return handle_count(h()); }
};

// One refusal to provoke: a call that fails in argument conversion and the exact text the host
// must get.
struct MalformedCase {
  const char* what;
  // Calls one wrapper with the malformed argument.
  std::function<void(uint64_t, BrenvikFfiCallStatus*)> call;
  // The whole error text: a first line naming the argument, then the reason after a line break.
  std::string expected;
};

// Builds a new buffer for one call. The wrapper takes its argument buffers over, so a buffer must
// not be passed twice.
BrenvikFfiByteBuffer buf(const Bytes& b) {
  return host_buffer(b);
}

// Encodes a metrics record of 36 bytes: six 4-byte fields at offsets 0 to 23, then twelve one-byte
// optional tags at offsets 24 to 35. The tests rely on these offsets.
Bytes valid_metrics() {
  Bytes b;
  for (int i = 0; i < 4; ++i) append(b, be32(0));
  append(b, be32(0));  // failure rate bits
  append(b, be32(0));
  append(b, Bytes(12, 0));  // twelve absent optionals
  return b;
}

// Each case breaks one argument and leaves the rest valid, so the name in the text shows which
// conversion failed. The loop then checks that the refusal came before the body ran and did not
// cost or leak a reference.
TEST(CallFrame, MalformedArgumentOfEachTypeFailsWithCode2AndKeepsCounts) {
  Bytes metrics_bad_seventh = valid_metrics();
  // The six fixed fields end at offset 23, so byte 24 is the first optional's tag. A tag must be 0
  // or 1.
  metrics_bad_seventh[24] = 2;  // tag of the seventh field
  // Seven zero bytes are a record of seven absent optionals; spoiling the last tag makes the
  // reader pass the first six before it fails.
  Bytes rich_bad_app_id(7, 0);
  rich_bad_app_id[6] = 2;
  const std::vector<MalformedCase> cases = {
      {"bool",
       [](uint64_t h, BrenvikFfiCallStatus* s) { brenvik_ffi_fn_method_probe_take_bool(h, 2, s); },
       "Failed to convert arg 'flag':\nunexpected byte for Boolean"},
      {"enum out of range",
       [](uint64_t h, BrenvikFfiCallStatus* s) {
         // Four bytes long, so the length check passes and the value itself is refused.
         brenvik_ffi_fn_method_probe_take_priority(h, buf(be32(7)), s);
       },
       "Failed to convert arg 'priority':\nInvalid MessagePriority enum value: 7"},
      {"enum short",
       [](uint64_t h, BrenvikFfiCallStatus* s) {
         // An enum takes four big-endian bytes; with three the read fails before there is a value
         // to check.
         brenvik_ffi_fn_method_probe_take_priority(h, buf({0, 0, 2}), s);
       },
       "Failed to convert arg 'priority':\nnot enough bytes remaining in buffer (3 < 4)"},
      {"enum junk",
       [](uint64_t h, BrenvikFfiCallStatus* s) {
         // The first four bytes decode to 2, a valid priority. The fifth is left over, and a
         // top-level argument must use up its buffer.
         brenvik_ffi_fn_method_probe_take_priority(h, buf({0, 0, 0, 2, 0}), s);
       },
       "Failed to convert arg 'priority':\njunk data left in buffer after lifting (count: 1)"},
      {"optional tag",
       [](uint64_t h, BrenvikFfiCallStatus* s) {
         // 0 marks an absent value and 1 a present one, so 2 fails at the tag, before a string is
         // looked for.
         brenvik_ffi_fn_method_probe_take_opt_string(h, buf({2}), s);
       },
       "Failed to convert arg 'reply_to_msg':\nunexpected tag byte for Option"},
      {"optional enum",
       [](uint64_t h, BrenvikFfiCallStatus* s) {
         // Tag 1 says a value follows, so the enum check runs on 0, which is not a priority. An
         // absent priority is the single byte 0 instead.
         brenvik_ffi_fn_method_probe_take_opt_priority(h, buf(cat({{1}, be32(0)})), s);
       },
       "Failed to convert arg 'priority':\nInvalid MessagePriority enum value: 0"},
      {"sequence",
       [](uint64_t h, BrenvikFfiCallStatus* s) {
         // The count promises two strings but one follows. Reading the second one's length needs 4
         // bytes when 0 remain, hence "0 < 4".
         brenvik_ffi_fn_method_probe_take_strings(h, buf(cat({be32(2), str_field("a")})), s);
       },
       "Failed to convert arg 'message_ids':\nnot enough bytes remaining in buffer (0 < 4)"},
      {"map",
       [](uint64_t h, BrenvikFfiCallStatus* s) {
         // Counts are signed on the wire, so -1 is refused as a number before an entry is read.
         brenvik_ffi_fn_method_probe_take_map(h, buf(be32(-1)), s);
       },
       "Failed to convert arg 'capabilities':\nnumber too small to fit in target type"},
      {"record",
       [&](uint64_t h, BrenvikFfiCallStatus* s) {
         brenvik_ffi_fn_method_probe_take_rich_options(h, buf(rich_bad_app_id), s);
       },
       "Failed to convert arg 'options':\nunexpected tag byte for Option"},
      {"second argument",
       [&](uint64_t h, BrenvikFfiCallStatus* s) {
         // The transport type 2 is valid, so conversion gets past the first argument and the error
         // names the second.
         brenvik_ffi_fn_method_probe_take_metrics(h, buf(be32(2)), buf(metrics_bad_seventh), s);
       },
       "Failed to convert arg 'metrics':\nunexpected tag byte for Option"},
      {"first of two arguments",
       [&](uint64_t h, BrenvikFfiCallStatus* s) {
         // 6 is just past the range; the success test below passes 5. The metrics are valid here,
         // so the error can come from the first argument alone.
         brenvik_ffi_fn_method_probe_take_metrics(h, buf(be32(6)), buf(valid_metrics()), s);
       },
       "Failed to convert arg 'transport_type':\nInvalid TransportType enum value: 6"},
      {"bytes",
       [](uint64_t h, BrenvikFfiCallStatus* s) {
         // The prefix claims 5 bytes and 3 follow. The text counts single bytes: the fourth needs
         // 1 and 0 remain, hence "0 < 1".
         brenvik_ffi_fn_method_probe_take_bytes(h, buf(cat({be32(5), {1, 2, 3}})), s);
       },
       "Failed to convert arg 'data':\nnot enough bytes remaining in buffer (0 < 1)"},
      {"broken buffer",
       [](uint64_t h, BrenvikFfiCallStatus* s) {
         // Allocated by the library as every argument is: refused, and still
         // released (LeakSanitizer reports it otherwise).
         BrenvikFfiByteBuffer b = brenvik_ffi_buffer_alloc(2, s);
         // A length beyond the capacity would let the reader run past the allocation, so the
         // buffer is refused before its bytes are read.
         b.len = 4;
         brenvik_ffi_fn_method_probe_take_text(h, b, s);
       },
       "Failed to convert arg 'text':\nByteBuffer length exceeds its capacity"},
  };
  for (const auto& c : cases) {
    // A new probe and status for each case keep the call count and the reference count from
    // carrying over.
    ProbeFixture p;
    BrenvikFfiCallStatus st = fresh_status();
    c.call(p.dup(), &st);
    // Must stop the test on a mismatch: the next line reads the error buffer, which holds a text
    // in this form for code 2.
    ASSERT_EQ(st.code, 2) << c.what;
    EXPECT_EQ(take_error_text(st), c.expected) << c.what;
    EXPECT_EQ(p.owner->calls.load(), 0) << c.what << ": the body must not run";
    EXPECT_EQ(p.count(), 1) << c.what << ": the duplicate must be released";
  }
}

TEST(CallFrame, BorrowedArgumentsAreLiftedLikeCopiedOnes) {
  // A borrowing body sees views into the argument buffers: the same checks
  // and failure texts as the copying forms, and the same values.
  struct Case {
    const char* what;
    Bytes text;  // the bare string argument
    Bytes data;  // the bytes argument, length-prefixed
    bool fails;
  };
  // 0xC3 0xA9 is a valid two-byte UTF-8 sequence; 0xC0 0x80 is an overlong form that UTF-8
  // forbids. In each failing case one argument is bad and the other valid.
  const Case cases[] = {
      {"valid", {'h', 0xC3, 0xA9}, cat({be32(3), {'a', 'b', 'c'}}), false},
      {"empty", {}, be32(0), false},
      {"text not UTF-8", {'a', 0xC0, 0x80}, be32(0), true},
      {"bytes short", {'t'}, cat({be32(5), {1, 2, 3}}), true},
      {"bytes with junk", {'t'}, cat({be32(1), {1, 2}}), true},
      {"negative length", {'t'}, be32(-1), true},
      {"no length", {'t'}, {0, 0}, true},
  };
  // A status of 0 carries no error buffer, so the text is taken just for failures.
  auto error_of = [](BrenvikFfiCallStatus& st) {
    return st.code == 0 ? std::string() : take_error_text(st);
  };
  for (const Case& c : cases) {
    // Separate probes keep the borrowing call's count and last_text apart from the two copying
    // calls it is compared with.
    ProbeFixture borrowed, copied;
    BrenvikFfiCallStatus bs = fresh_status(), ts = fresh_status(), ds = fresh_status();
    const uint32_t got =
        brenvik_ffi_fn_method_probe_take_borrowed(borrowed.dup(), buf(c.text), buf(c.data), &bs);
    const uint32_t text_len = brenvik_ffi_fn_method_probe_take_text(copied.dup(), buf(c.text), &ts);
    const uint32_t data_len =
        brenvik_ffi_fn_method_probe_take_bytes(copied.dup(), buf(c.data), &ds);
    const std::string b_err = error_of(bs), t_err = error_of(ts), d_err = error_of(ds);
    EXPECT_EQ(borrowed.count(), 1) << c.what;
    ASSERT_EQ(bs.code != 0, c.fails) << c.what << ": " << b_err;
    // The text is lifted first, as by the copying wrappers.
    EXPECT_EQ(bs.code, ts.code != 0 ? ts.code : ds.code) << c.what;
    // The expected text is that of the first argument to fail. For "bytes short" the text
    // converts, so the data error is expected; for "text not UTF-8" it is the text error.
    EXPECT_EQ(b_err, ts.code != 0 ? t_err : d_err) << c.what;
    if (c.fails) {
      EXPECT_EQ(borrowed.owner->calls.load(), 0) << c.what;
      continue;
    }
    EXPECT_EQ(got, text_len + data_len) << c.what;
    // Drops the 4-byte length prefix. The continue above must stay ahead of this: the "no length"
    // case has 2 bytes, and begin() + 4 would run past its end.
    const Bytes body(c.data.begin() + 4, c.data.end());
    // The body joins what it saw with "|", so the empty case leaves just "|".
    EXPECT_EQ(borrowed.owner->last_text, std::string(c.text.begin(), c.text.end()) + "|" +
                                             std::string(body.begin(), body.end()))
        << c.what;
  }
}

TEST(CallFrame, SuccessLeavesTheStatusUntouchedAndReleasesTheDuplicate) {
  ProbeFixture p;
  BrenvikFfiCallStatus st = fresh_status();
  auto out =
      brenvik_ffi_fn_method_probe_echo(p.dup(), host_buffer("hi"), buf(be32(2)), buf({0}), &st);
  EXPECT_EQ(st.code, 0);
  // Success has no error buffer, so the host has nothing to release.
  EXPECT_EQ(st.error_buf.data, nullptr);
  EXPECT_EQ(take_text(out), "hi/Medium/-");
  EXPECT_EQ(p.count(), 1);

  out = brenvik_ffi_fn_method_probe_echo(p.dup(), host_buffer("x"), buf(be32(4)),
                                         buf(cat({{1}, str_field("r")})), &st);
  EXPECT_EQ(take_text(out), "x/Critical/r");

  // Valid values of every other kind reach the body.
  EXPECT_EQ(brenvik_ffi_fn_method_probe_take_bool(p.dup(), 1, &st), 1u);
  EXPECT_EQ(brenvik_ffi_fn_method_probe_take_opt_priority(p.dup(), buf({0}), &st), 0u);
  // A present first optional with priority 3, then six absent ones: the same seven-field layout as
  // the malformed record above.
  EXPECT_EQ(brenvik_ffi_fn_method_probe_take_rich_options(
                p.dup(), buf(cat({{1}, be32(3), Bytes(6, 0)})), &st),
            3u);
  EXPECT_EQ(
      brenvik_ffi_fn_method_probe_take_metrics(p.dup(), buf(be32(5)), buf(valid_metrics()), &st),
      5u);
  // The key "a" comes twice, with "1" and then "2". Duplicates are accepted and the later one
  // wins, so the map has 1 entry and last_text is "a=2;".
  EXPECT_EQ(
      brenvik_ffi_fn_method_probe_take_map(
          p.dup(),
          buf(cat({be32(2), str_field("a"), str_field("1"), str_field("a"), str_field("2")})), &st),
      1u);
  EXPECT_EQ(p.owner->last_text, "a=2;");
  // The calls above share this status and success does not write to it, so an error from one of
  // them would still show here.
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(p.count(), 1);
}

TEST(CallFrame, EmptyTopLevelStringMayComeWithOrWithoutAPointer) {
  ProbeFixture p;
  BrenvikFfiCallStatus st = fresh_status();
  // Its address stands for a non-null pointer to memory the library did not allocate. With
  // capacity 0 the wrapper must neither read nor release it.
  static uint8_t any = 7;
  EXPECT_EQ(
      brenvik_ffi_fn_method_probe_take_text(p.dup(), BrenvikFfiByteBuffer{0, 0, nullptr}, &st), 0u);
  EXPECT_EQ(brenvik_ffi_fn_method_probe_take_text(p.dup(), BrenvikFfiByteBuffer{0, 0, &any}, &st),
            0u);
  EXPECT_EQ(st.code, 0);
  EXPECT_EQ(p.owner->calls.load(), 2);
}

// An empty text makes the echo body return an error of its own. Code 1 marks such an expected
// error, against code 2 for conversion failures and faults.
TEST(CallFrame, ExpectedErrorIsLoweredWithCode1AndAZeroResult) {
  ProbeFixture p;
  BrenvikFfiCallStatus st = fresh_status();
  auto out =
      brenvik_ffi_fn_method_probe_echo(p.dup(), host_buffer(""), buf(be32(1)), buf({0}), &st);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(out.capacity, 0u);
  ASSERT_EQ(st.code, 1);
  Bytes lowered = take(st.error_buf);
  // An expected error is lowered as a 4-byte number followed by its length-prefixed text, unlike
  // the bare text that comes with code 2.
  Bytes expected = cat({be32(1), str_field("Protocol not started")});
  EXPECT_EQ(lowered, expected);
  EXPECT_EQ(p.count(), 1);
}

TEST(CallFrame, InternalFaultsBecomeCode2AndTheObjectStaysUsable) {
  ProbeFixture p;
  struct Case {
    uint32_t mode;
    int8_t code;
    // Compared for code 2 alone; the other modes are checked against fixed values in the loop.
    std::string text;
  };
  // The faults come first, so that the expected error and the success after them show the same
  // object still working.
  for (const Case& c : {Case{2, 2, "fault with text"}, Case{3, 2, "Unknown panic!"}, Case{1, 1, ""},
                        Case{0, 0, ""}}) {
    BrenvikFfiCallStatus st = fresh_status();
    auto out = brenvik_ffi_fn_method_probe_fail(p.dup(), c.mode, &st);
    EXPECT_EQ(st.code, c.code) << c.mode;
    if (c.code == 2) {
      EXPECT_EQ(take_error_text(st), c.text);
    }
    if (c.code == 1) {
      Bytes e = take(st.error_buf);
      EXPECT_EQ(e, cat({be32(20), str_field("Invalid argument: bad")}));
    }
    if (c.code == 0) {
      EXPECT_EQ(take_text(out), "fine");
    }
    EXPECT_EQ(p.count(), 1) << c.mode;
  }
  // The four modes each ran the body, faults included, unlike a conversion failure, which leaves
  // this count at 0.
  EXPECT_EQ(p.owner->calls.load(), 4);
}

TEST(CallFrame, AnObjectArgumentIsTakenOver) {
  ProbeFixture p;
  ProbeFixture other;
  BrenvikFfiCallStatus st = fresh_status();
  // Both duplicates raise their counts to 2 for the call. The wrapper must release the argument's
  // as well as the receiver's to bring both back to 1.
  EXPECT_EQ(brenvik_ffi_fn_method_probe_take_protocol(p.dup(), other.dup(), &st), 1u);
  EXPECT_EQ(other.count(), 1);
  EXPECT_EQ(p.count(), 1);
}

TEST(CallFrame, LargeValuesRoundTrip) {
  ProbeFixture p;
  Bytes big(64 * 1024);
  // The pattern differs between neighbouring bytes, so shifted or dropped bytes would show in the
  // comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 31);
  BrenvikFfiCallStatus st = fresh_status();
  auto out = brenvik_ffi_fn_method_probe_echo_bytes(p.dup(), buf(write_value(big)), &st);
  ASSERT_EQ(st.code, 0);
  EXPECT_EQ(take(out), write_value(big));
}

// ---- buffer exports

TEST(BufferExports, AllocFreeFromBytesReserve) {
  BrenvikFfiCallStatus st = fresh_status();
  auto empty = brenvik_ffi_buffer_alloc(0, &st);
  EXPECT_EQ(empty.capacity, 0u);
  EXPECT_EQ(empty.len, 0u);
  // An empty buffer has a non-null pointer, so the host must judge emptiness by capacity or
  // length, not by the pointer.
  EXPECT_NE(empty.data, nullptr);
  brenvik_ffi_buffer_free(empty, &st);
  EXPECT_EQ(st.code, 0);

  auto five = brenvik_ffi_buffer_alloc(5, &st);
  EXPECT_EQ(five.capacity, 5u);
  // A new buffer arrives zero-filled with its length already equal to its capacity.
  EXPECT_EQ(Bytes(five.data, five.data + five.len), Bytes(5, 0));
  // Enough room: the same buffer comes back.
  auto same = brenvik_ffi_buffer_reserve(five, 0, &st);
  EXPECT_EQ(same.data, five.data);
  EXPECT_EQ(same.capacity, 5u);
  five.data[0] = 9;
  // Room is counted from the length: 5 used plus 10 more asks for at least 15. The old buffer is
  // taken over, so from here on grown is the one to use and free.
  auto grown = brenvik_ffi_buffer_reserve(five, 10, &st);
  EXPECT_GE(grown.capacity, 15u);
  EXPECT_EQ(grown.len, 5u);
  EXPECT_EQ(grown.data[0], 9);
  brenvik_ffi_buffer_free(grown, &st);
  EXPECT_EQ(st.code, 0);

  uint8_t src[3] = {1, 2, 3};
  auto copy = brenvik_ffi_buffer_from_bytes(BrenvikFfiHostBytes{3, src}, &st);
  EXPECT_EQ(take(copy), (Bytes{1, 2, 3}));
  // A null pointer is accepted with length 0; the refusal test below shows that length 5 with null
  // is not.
  auto none = brenvik_ffi_buffer_from_bytes(BrenvikFfiHostBytes{0, nullptr}, &st);
  EXPECT_EQ(none.capacity, 0u);
  EXPECT_EQ(st.code, 0);
}

TEST(BufferExports, RefusalsReportCode2) {
  struct Case {
    const char* what;
    std::function<void(BrenvikFfiCallStatus*)> call;
    // The start of the text, which is what the loop compares; the rest may hold details.
    std::string prefix;
  };
  static uint8_t bytes[4] = {};
  const std::vector<Case> cases = {
      {"negative host length",
       [](BrenvikFfiCallStatus* s) {
         brenvik_ffi_buffer_from_bytes(BrenvikFfiHostBytes{-1, bytes}, s);
       },
       "bytes length negative or overflowed"},
      {"null host bytes with a length",
       [](BrenvikFfiCallStatus* s) {
         brenvik_ffi_buffer_from_bytes(BrenvikFfiHostBytes{5, nullptr}, s);
       },
       "null HostBytes with non-zero length"},
      {"alloc above i64",
       [](BrenvikFfiCallStatus* s) {
         // The largest int64 plus one, 2^63, still fits uint64, so the size check refuses it
         // before memory is asked for.
         brenvik_ffi_buffer_alloc(uint64_t(std::numeric_limits<int64_t>::max()) + 1, s);
       },
       "buffer size"},
      {"free len above capacity",  // refused, and still released (the leak checker sees it)
       [](BrenvikFfiCallStatus* s) {
         BrenvikFfiByteBuffer b = brenvik_ffi_buffer_alloc(64, s);
         b.len = b.capacity + 1;
         brenvik_ffi_buffer_free(b, s);
       },
       "ByteBuffer length exceeds its capacity"},
      {"free null with capacity",
       [](BrenvikFfiCallStatus* s) {
         brenvik_ffi_buffer_free(BrenvikFfiByteBuffer{4, 0, nullptr}, s);
       },
       "null ByteBuffer with non-zero capacity"},
      {"reserve null with len",
       [](BrenvikFfiCallStatus* s) {
         brenvik_ffi_buffer_reserve(BrenvikFfiByteBuffer{0, 3, nullptr}, 1, s);
       },
       "null ByteBuffer with non-zero length"},
  };
  for (const auto& c : cases) {
    BrenvikFfiCallStatus st = fresh_status();
    c.call(&st);
    ASSERT_EQ(st.code, 2) << c.what;
    // rfind with position 0 can match at the start alone, so this is a prefix test.
    EXPECT_EQ(take_error_text(st).rfind(c.prefix, 0), 0u) << c.what;
  }
}

// ---- handles and the DataStore / MeshServices objects

TEST(Handles, CloneFreeAndTheDataStoreKeepsItsProtocolAlive) {
  // Declared before the probe, which keeps a pointer to it, so that the flag outlives the object.
  std::atomic<bool> destroyed{false};
  Ref<Probe> protocol = Ref<Probe>::make();
  protocol->destroyed = &destroyed;
  // The reference moves out of the Ref into a raw handle, which from here on must be freed through
  // the exports.
  uint64_t ph = protocol.into_handle();
  BrenvikFfiCallStatus st = fresh_status();

  EXPECT_EQ(brenvik_ffi_fn_clone_brenvikprotocol(ph, &st), ph);
  EXPECT_EQ(handle_count(ph), 2);
  brenvik_ffi_fn_free_brenvikprotocol(ph, &st);
  EXPECT_EQ(handle_count(ph), 1);

  // The store takes over a duplicate of the protocol handle.
  uint64_t ds =
      brenvik_ffi_fn_constructor_datastore_new(brenvik_ffi_fn_clone_brenvikprotocol(ph, &st), &st);
  uint64_t ms = brenvik_ffi_fn_constructor_meshservices_new(
      brenvik_ffi_fn_clone_brenvikprotocol(ph, &st), &st);
  ASSERT_EQ(st.code, 0);
  // One reference each for the host, the store and the mesh services.
  EXPECT_EQ(handle_count(ph), 3);
  // These two frees take the count from 3 to 1. The store's own reference is what keeps the
  // protocol alive after them.
  brenvik_ffi_fn_free_brenvikprotocol(ph, &st);
  brenvik_ffi_fn_free_meshservices(ms, &st);
  EXPECT_FALSE(destroyed);

  // Methods on the store work with the protocol's last host handle gone.
  auto hash = brenvik_ffi_fn_method_datastore_attachment_hash(
      brenvik_ffi_fn_clone_datastore(ds, &st), buf(be32(0)), &st);
  EXPECT_EQ(take_text(hash), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(handle_count(ds), 1);

  // A short data buffer fails naming "data", with the store's count intact.
  brenvik_ffi_fn_method_datastore_attachment_hash(brenvik_ffi_fn_clone_datastore(ds, &st),
                                                  buf(cat({be32(5), {1, 2, 3}})), &st);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(take_error_text(st),
            "Failed to convert arg 'data':\nnot enough bytes remaining in buffer (0 < 1)");
  EXPECT_EQ(handle_count(ds), 1);

  // The status still holds code 2 from the refused call, and its error buffer has been taken, so
  // it starts afresh.
  st = fresh_status();
  // Freeing the store's last handle also drops its reference to the protocol, the last one, so the
  // probe is destroyed within this call.
  brenvik_ffi_fn_free_datastore(ds, &st);
  EXPECT_TRUE(destroyed);
}

TEST(Handles, NullHandleIsAFaultNotACrash) {
  BrenvikFfiCallStatus st = fresh_status();
  EXPECT_EQ(brenvik_ffi_fn_clone_datastore(0, &st), 0u);
  ASSERT_EQ(st.code, 2);
  EXPECT_EQ(take_error_text(st), "null object handle");
}

// ---- futures

TEST(Futures, PollCancelCompleteFree) {
  // Static, so that the lambda can reach them without a capture: a continuation must convert to a
  // plain function pointer.
  static std::atomic<int> woken{0};
  static std::atomic<uint64_t> woken_data{0};
  auto cont = [](uint64_t data, int8_t) {
    ++woken;
    woken_data = data;
  };
  auto* f = new Future();
  uint64_t h = future_handle(f);
  // Polling a future that has no result stores the continuation instead of calling it;
  // resolve_scalar then calls it once with the data 77.
  brenvik_ffi_future_poll_u32(h, cont, 77);
  EXPECT_EQ(woken.load(), 0);
  f->resolve_scalar(41);
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(woken_data.load(), 77u);
  BrenvikFfiCallStatus st = fresh_status();
  EXPECT_EQ(brenvik_ffi_future_complete_u32(h, &st), 41u);
  EXPECT_EQ(st.code, 0);
  // The handle owns the future, so this free ends it and f must not be used or deleted afterwards.
  brenvik_ffi_future_free_u32(h);

  auto* g = new Future();
  uint64_t gh = future_handle(g);
  brenvik_ffi_future_poll_buffer(gh, cont, 5);
  // Cancelling wakes the waiting continuation too, taking the count from 1 to 2, so a host that is
  // waiting does not hang.
  brenvik_ffi_future_cancel_buffer(gh);
  EXPECT_EQ(woken.load(), 2);
  auto out = brenvik_ffi_future_complete_buffer(gh, &st);
  // Code 3 tells a cancelled call apart from an error or a fault, and the result is a null buffer.
  EXPECT_EQ(st.code, 3);
  EXPECT_EQ(out.data, nullptr);
  brenvik_ffi_future_free_buffer(gh);
}

}  // namespace call_frame_test
}  // namespace brenvik::ffi
