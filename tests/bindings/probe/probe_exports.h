// Declarations of the generated Probe export wrappers (test-only).
#pragma once

#include "brenvik_ffi.h"

extern "C" {
// These signatures carry calls to the Probe bodies over C linkage, with flat integers and byte
// buffers in place of C++ types: the bool travels as int8_t, and strings, enums, optionals and
// containers as buffers. The leading uint64_t stands for the Probe and the trailing status reports
// how the call went. C linkage leaves parameter types out of the symbol, so a declaration that
// drifts from its definition still links.
uint32_t brenvik_ffi_fn_method_probe_take_bool(uint64_t, int8_t, BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_priority(uint64_t, BrenvikFfiByteBuffer,
                                                   BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_opt_string(uint64_t, BrenvikFfiByteBuffer,
                                                     BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_opt_priority(uint64_t, BrenvikFfiByteBuffer,
                                                       BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_strings(uint64_t, BrenvikFfiByteBuffer,
                                                  BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_map(uint64_t, BrenvikFfiByteBuffer,
                                              BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_rich_options(uint64_t, BrenvikFfiByteBuffer,
                                                       BrenvikFfiCallStatus*);
// One buffer for each argument, transport type first and metrics second; both have the same type,
// so the compiler does not notice a swap.
uint32_t brenvik_ffi_fn_method_probe_take_metrics(uint64_t, BrenvikFfiByteBuffer,
                                                  BrenvikFfiByteBuffer, BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_bytes(uint64_t, BrenvikFfiByteBuffer,
                                                BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_text(uint64_t, BrenvikFfiByteBuffer,
                                               BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_borrowed(uint64_t, BrenvikFfiByteBuffer,
                                                   BrenvikFfiByteBuffer, BrenvikFfiCallStatus*);
// The second uint64_t is the object argument, which the body receives as a Ref and answers with 0
// when it is null.
uint32_t brenvik_ffi_fn_method_probe_take_protocol(uint64_t, uint64_t, BrenvikFfiCallStatus*);
uint32_t brenvik_ffi_fn_method_probe_take_event_callback(uint64_t, uint64_t, BrenvikFfiCallStatus*);
// The buffers follow the body's order: text, priority, optional reply id.
BrenvikFfiByteBuffer brenvik_ffi_fn_method_probe_echo(uint64_t, BrenvikFfiByteBuffer,
                                                      BrenvikFfiByteBuffer, BrenvikFfiByteBuffer,
                                                      BrenvikFfiCallStatus*);
BrenvikFfiByteBuffer brenvik_ffi_fn_method_probe_echo_bytes(uint64_t, BrenvikFfiByteBuffer,
                                                            BrenvikFfiCallStatus*);
// The returned buffer has no room to say that the call failed, so check the status before using
// it.
BrenvikFfiByteBuffer brenvik_ffi_fn_method_probe_fail(uint64_t, uint32_t, BrenvikFfiCallStatus*);
}
