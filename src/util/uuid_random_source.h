// The random bytes Uuid::random_v4 holds in reserve. Identifiers are cut
// from blocks drawn ahead from the random source, each thread keeping the
// rest of its block; a process that replaces or reseeds that source (a test
// fixture with a fixed stream) must make every thread draw afresh, or the
// identifiers it hands out next come from the old source while the new one
// may later repeat what they were.
#pragma once

namespace brenvik {

// Every thread's unused identifier bytes are thrown away; the next
// identifier of each thread is drawn from the random source as it is now,
// exactly as after a fork. Identifiers handed out already are not affected.
void discard_unused_uuid_randomness();

}  // namespace brenvik
