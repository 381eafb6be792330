/* A complete minimal host in plain C, written from include/brenvik_ffi.h and
 * docs/host-guide.md alone (the guide's first recipe): two devices in one
 * process, each with its own sealed file stores in a temporary directory,
 * linked by a simulated BLE radio. Once MLS is initialised a device is named
 * by its address ("brv1..."), which local_address returns; bob's first message
 * starts the 1:1 session, and the text and a file travel sealed for it. Alice
 * hears her events through a callback, bob polls his.
 *
 * Build (the library is build/release/lib/libbrenvik_ffi.so after `make demo`):
 *   cc -std=c11 -Iinclude tools/c_host_example.c -Lbuild/release/lib -lbrenvik_ffi
 *      -Wl,-rpath,$PWD/build/release/lib   (on one line)
 * Exits 0 when alice received bob's message and file, encrypted, and bob saw
 * the message delivered. */
#define _DEFAULT_SOURCE /* mkdtemp */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "brenvik_ffi.h"

/* ---- a growable byte string for the values we write into buffers */
typedef struct {
  uint8_t* data;
  size_t len, cap;
} Bytes;

static void put(Bytes* b, const void* p, size_t n) {
  if (b->len + n > b->cap) {
    b->cap = (b->len + n) * 2 + 16;
    b->data = realloc(b->data, b->cap);
    if (!b->data) abort();
  }
  memcpy(b->data + b->len, p, n);
  b->len += n;
}
static void put_u8(Bytes* b, uint8_t v) {
  put(b, &v, 1);
}
static void put_be(Bytes* b, uint64_t v, int size) { /* big-endian, `size` bytes */
  for (int i = size - 1; i >= 0; --i) put_u8(b, (uint8_t)(v >> (8 * i)));
}
static void put_str(Bytes* b, const char* s) { /* a string inside a value: i32 length, bytes */
  put_be(b, strlen(s), 4);
  put(b, s, strlen(s));
}

/* ---- buffers: every buffer handed to the library is made by the library */
static BrenvikFfiByteBuffer lib_buffer(const void* p, size_t n) {
  BrenvikFfiCallStatus st = {0};
  BrenvikFfiHostBytes hb = {(int32_t)n, (const uint8_t*)p};
  return brenvik_ffi_buffer_from_bytes(hb, &st);
}
static BrenvikFfiByteBuffer text_arg(const char* s) {
  return lib_buffer(s, strlen(s));
}
static BrenvikFfiByteBuffer value_arg(Bytes* b) {
  BrenvikFfiByteBuffer out = lib_buffer(b->data, b->len);
  free(b->data);
  memset(b, 0, sizeof *b);
  return out;
}
static void release(BrenvikFfiByteBuffer b) {
  BrenvikFfiCallStatus st = {0};
  brenvik_ffi_buffer_free(b, &st);
}

/* A NUL-terminated copy of text the library handed over (its buffers are not
 * terminated); the caller frees it. */
static char* text_of(const uint8_t* p, size_t n) {
  char* s = malloc(n + 1);
  if (!s) abort();
  if (n) memcpy(s, p, n);
  s[n] = 0;
  return s;
}

/* Reports a failed call and exits: code 1 carries an InterfaceError (i32
 * variant, then the text as i32 length and bytes), code 2 a bare UTF-8 text. */
static void check(BrenvikFfiCallStatus* st, const char* what) {
  if (st->code == 0) return;
  const uint8_t* d = st->error_buf.data;
  size_t n = (size_t)st->error_buf.len;
  if (st->code == 1 && n >= 8) {
    d += 8;
    n -= 8;
  }
  fprintf(stderr, "%s failed (status %d): %.*s\n", what, st->code, (int)n, (const char*)d);
  release(st->error_buf);
  exit(1);
}

/* ---- the construction record, field by field in declaration order: BLE
 * only, with every encryption switch on, so that nothing leaves unsealed. */
static BrenvikFfiByteBuffer secure_config(const char* user_id) {
  Bytes b = {0};
  put_str(&b, "example.chat"); /* app_id */
  put_str(&b, user_id);        /* user_id: a label until MLS gives the device its address */
  put_u8(&b, 1);               /* enable_ble */
  for (int i = 0; i < 5; ++i)
    put_u8(&b, 0); /* wifi direct, internet, reticulum, nostr, dors_switch */
  put_u8(&b, 8);   /* initial_ttl */
  for (int i = 0; i < 4; ++i)
    put_u8(&b, 1);                            /* encryption_enabled, auto_key_exchange,
                                                 auto_establish_sessions, require_encryption */
  put_be(&b, 100, 8);                         /* max_pending_per_peer */
  put_be(&b, 1000, 8);                        /* max_pending_global */
  put_be(&b, 86400000, 8);                    /* pending_ttl_ms */
  put_be(&b, 1, 4);                           /* pending_overflow_policy: DropOldest */
  put_u8(&b, 0);                              /* retry_pacing_enabled */
  put_be(&b, 50, 4);                          /* max_group_members */
  for (int i = 0; i < 11; ++i) put_u8(&b, 0); /* group, identity and feature switches */
  put_u8(&b, 0);                              /* mesh_relay: absent */
  put_u8(&b, 0);                              /* custody: absent */
  put_u8(&b, 0);                              /* data_layer_enabled */
  put_u8(&b, 0);                              /* session_switch */
  return value_arg(&b);
}

/* A method call consumes one reference: duplicate our handle for each call. */
static uint64_t ref(uint64_t h) {
  BrenvikFfiCallStatus st = {0};
  uint64_t dup = brenvik_ffi_fn_clone_brenvikprotocol(h, &st);
  check(&st, "clone");
  return dup;
}

/* The router's scores and the diagnostics stages are many; this example
 * prints the rest. */
static int worth_printing(const char* json) {
  return !strstr(json, "\"type\":\"dors_") && !strstr(json, "\"type\":\"convergence_diag\"") &&
         !strstr(json, "\"type\":\"network_metrics\"");
}

/* ---- alice's event callback: runs synchronously, after the library released
 * the object's lock, so it could call alice's methods too. Events are JSON
 * objects with a "type"; a received file arrives base64-encoded in
 * "file_data" of "file_received". */
static int alice_got_text = 0, alice_got_file = 0;
static void on_event(uint64_t handle, BrenvikFfiByteBuffer event, uint8_t* out_return,
                     BrenvikFfiCallStatus* status) {
  (void)handle, (void)out_return, (void)status;
  char* json = text_of(event.data, (size_t)event.len);
  release(event); /* the event buffer is ours */
  if (strstr(json, "\"type\":\"message_received\"") && strstr(json, "hello from C") &&
      strstr(json, "\"encrypted\":true"))
    alice_got_text = 1;
  if (strstr(json, "\"type\":\"file_received\"") && strstr(json, "notes.txt")) alice_got_file = 1;
  if (worth_printing(json))
    printf("alice event:  %.160s%s\n", json, strlen(json) > 160 ? "..." : "");
  free(json);
}
static void callback_free(uint64_t handle) {
  (void)handle;
}
static uint64_t callback_clone(uint64_t handle) {
  return handle;
}
static const BrenvikFfiVTableEventCallback event_table = {callback_free, callback_clone, on_event};

/* Opens the device's sealed file stores (one directory for MLS state, one
 * for protocol state, a 32-byte key the app keeps in the platform's secure
 * storage) and returns its address, which peers use to name it from now on.
 * The result of local_address is a string?: tag byte, i32 length, bytes. */
static char* open_stores(uint64_t dev, const char* root, const char* name) {
  BrenvikFfiCallStatus st = {0};
  char mls[512], state[512];
  snprintf(mls, sizeof mls, "%s/%s-mls", root, name);
  snprintf(state, sizeof state, "%s/%s-state", root, name);
  Bytes key = {0};
  put_be(&key, 32, 4); /* bytes: i32 length, then the key */
  for (int i = 0; i < 32; ++i) put_u8(&key, (uint8_t)(name[0] + i));
  brenvik_ffi_fn_method_brenvikprotocol_initialize_mls_with_file_stores(
      ref(dev), text_arg(mls), text_arg(state), value_arg(&key), &st);
  check(&st, "initialize_mls_with_file_stores");
  BrenvikFfiByteBuffer out = brenvik_ffi_fn_method_brenvikprotocol_local_address(ref(dev), &st);
  check(&st, "local_address");
  if (out.len < 5 || out.data[0] != 1) {
    fprintf(stderr, "no address after MLS initialisation\n");
    exit(1);
  }
  char* address = text_of(out.data + 5, (size_t)out.len - 5);
  release(out);
  return address;
}

/* Moves every fragment `from` wants written into `to`'s BLE intake. The
 * result is an optional OutboundFrame: tag byte, peer id, fragment bytes. */
static int carry(uint64_t from, const char* from_address, uint64_t to) {
  int moved = 0;
  for (;;) {
    BrenvikFfiCallStatus st = {0};
    BrenvikFfiByteBuffer out =
        brenvik_ffi_fn_method_brenvikprotocol_ble_get_next_fragment(ref(from), &st);
    check(&st, "ble_get_next_fragment");
    if (out.len == 0 || out.data[0] == 0) {
      release(out);
      return moved;
    }
    const uint8_t* p = out.data + 1;
    uint32_t peer_len = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    p += 4 + peer_len; /* the peer's address: we have one link, so it is `to` */
    uint32_t frag_len = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
    /* fragment: bytes = i32 length + bytes, exactly as read */
    BrenvikFfiByteBuffer fragment = lib_buffer(p, 4 + (size_t)frag_len);
    release(out);
    brenvik_ffi_fn_method_brenvikprotocol_ble_fragment_received(ref(to), text_arg(from_address),
                                                                fragment, &st);
    check(&st, "ble_fragment_received");
    ++moved;
  }
}

static void tick(uint64_t dev) {
  BrenvikFfiCallStatus st = {0};
  brenvik_ffi_fn_method_brenvikprotocol_process(ref(dev), &st);
  check(&st, "process");
}

int main(void) {
  BrenvikFfiCallStatus st = {0};
  if (brenvik_ffi_contract_version() != BRENVIK_FFI_CONTRACT_VERSION) {
    fprintf(stderr, "header and library disagree on the contract version\n");
    return 1;
  }
  char root[] = "/tmp/brenvik-example-XXXXXX";
  if (!mkdtemp(root)) {
    perror("mkdtemp");
    return 1;
  }
  /* Tables first: a callback handle for an unregistered table is refused. */
  brenvik_ffi_fn_init_callback_vtable_eventcallback(&event_table);

  uint64_t alice = brenvik_ffi_fn_constructor_brenvikprotocol_new(secure_config("alice"), &st);
  check(&st, "new alice");
  uint64_t bob = brenvik_ffi_fn_constructor_brenvikprotocol_new(secure_config("bob"), &st);
  check(&st, "new bob");
  brenvik_ffi_fn_method_brenvikprotocol_set_event_callback(ref(alice), 1, &st);
  check(&st, "set_event_callback");

  /* new, then MLS with its storage, then start. */
  char* alice_address = open_stores(alice, root, "alice");
  char* bob_address = open_stores(bob, root, "bob");
  printf("alice is %s\nbob is   %s\n", alice_address, bob_address);
  brenvik_ffi_fn_method_brenvikprotocol_start(ref(alice), &st);
  check(&st, "start alice");
  brenvik_ffi_fn_method_brenvikprotocol_start(ref(bob), &st);
  check(&st, "start bob");

  /* The radios see each other; peers are named by address. Discovery makes
   * each device announce its key package to the other. */
  brenvik_ffi_fn_method_brenvikprotocol_ble_peer_discovered(ref(alice), text_arg(bob_address), -50,
                                                            &st);
  check(&st, "alice discovers bob");
  brenvik_ffi_fn_method_brenvikprotocol_ble_peer_discovered(ref(bob), text_arg(alice_address), -50,
                                                            &st);
  check(&st, "bob discovers alice");
  for (int round = 0; round < 16; ++round)
    if (carry(alice, alice_address, bob) + carry(bob, bob_address, alice) == 0) break;

  /* send_message(recipient, content, priority, reply_to_msg): the strings at
   * top level are bare UTF-8; the enum and the optional are encoded values.
   * The first message to alice starts the session; it leaves sealed once
   * alice has confirmed it. */
  Bytes priority = {0}, reply = {0};
  put_be(&priority, 2, 4); /* MessagePriority.Medium */
  put_u8(&reply, 0);       /* no reply_to_msg */
  BrenvikFfiByteBuffer id = brenvik_ffi_fn_method_brenvikprotocol_send_message(
      ref(bob), text_arg(alice_address), text_arg("hello from C"), value_arg(&priority),
      value_arg(&reply), &st);
  check(&st, "send_message");
  printf("bob sent message %.*s\n", (int)id.len, (const char*)id.data);
  release(id);

  /* send_file(recipient, data: bytes, file_name): bytes at top level are an
   * encoded value too (i32 length, then the bytes). */
  const char* notes = "a small file, cut into acknowledged chunks and sealed for the session\n";
  Bytes data = {0};
  put_str(&data, notes);
  BrenvikFfiByteBuffer file_id = brenvik_ffi_fn_method_brenvikprotocol_send_file(
      ref(bob), text_arg(alice_address), value_arg(&data), text_arg("notes.txt"), &st);
  check(&st, "send_file");
  printf("bob sent file %.*s\n", (int)file_id.len, (const char*)file_id.data);
  release(file_id);

  /* The radio loop: move fragments both ways and tick until both arrived. */
  int bob_delivered = 0;
  for (int round = 0; round < 200 && !(alice_got_text && alice_got_file && bob_delivered);
       ++round) {
    while (carry(alice, alice_address, bob) + carry(bob, bob_address, alice) > 0) {
    }
    tick(alice);
    tick(bob);
    /* bob polls: each result is an optional string (tag byte, i32 length, bytes). */
    for (;;) {
      BrenvikFfiByteBuffer e = brenvik_ffi_fn_method_brenvikprotocol_poll_event(ref(bob), &st);
      check(&st, "poll_event");
      if (e.len == 0 || e.data[0] == 0) {
        release(e);
        break;
      }
      char* json = text_of(e.data + 5, (size_t)e.len - 5);
      release(e);
      if (worth_printing(json))
        printf("bob event:    %.160s%s\n", json, strlen(json) > 160 ? "..." : "");
      if (strstr(json, "\"type\":\"message_delivered\"") != NULL) bob_delivered = 1;
      free(json);
    }
  }

  /* Closing: stop, flush and close the file stores, then free. */
  brenvik_ffi_fn_method_brenvikprotocol_stop(ref(alice), &st);
  check(&st, "stop alice");
  brenvik_ffi_fn_method_brenvikprotocol_stop(ref(bob), &st);
  check(&st, "stop bob");
  brenvik_ffi_fn_method_brenvikprotocol_close_file_stores(ref(alice), &st);
  check(&st, "close alice's stores");
  brenvik_ffi_fn_method_brenvikprotocol_close_file_stores(ref(bob), &st);
  check(&st, "close bob's stores");
  brenvik_ffi_fn_free_brenvikprotocol(alice, &st);
  check(&st, "free alice");
  brenvik_ffi_fn_free_brenvikprotocol(bob, &st);
  check(&st, "free bob");
  free(alice_address);
  free(bob_address);
  char cleanup[600];
  snprintf(cleanup, sizeof cleanup, "rm -rf '%s'", root);
  if (system(cleanup) != 0) fprintf(stderr, "could not remove %s\n", root);

  printf("alice received the text sealed: %s; the file: %s; bob saw it delivered: %s\n",
         alice_got_text ? "yes" : "no", alice_got_file ? "yes" : "no",
         bob_delivered ? "yes" : "no");
  return alice_got_text && alice_got_file && bob_delivered ? 0 : 1;
}
