// Our Nostr events and NIP-44 payloads against nostr-tools (pinned in
// package.json): nostr-tools must accept our signed events and open our
// payloads, and we must open theirs. nostr-tools 2.26.1 frames plaintexts
// over 65,535 bytes exactly as our long frame (two zero bytes, then a 4-byte
// length), so those open both ways too; where the two differ is the limit:
// it writes up to 2^32 - 1 bytes, we refuse anything over 1,048,576.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { verifyEvent, getPublicKey, nip44 } from 'nostr-tools';

const tool = process.argv[2];
if (!tool) throw new Error('usage: node nostr_interop.mjs <path to nostr_interop>');

let failures = 0;
const check = (ok, what) => {
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${what}`);
  if (!ok) failures++;
};
const alphabet = (n) => Array.from({ length: n }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
const hexToBytes = (h) => Uint8Array.from(h.match(/../g).map((b) => parseInt(b, 16)));

const emitted = JSON.parse(execFileSync(tool, ['emit'], { maxBuffer: 64 << 20 }).toString());

// Signed events of every kind we build; a byte-flipped copy is refused.
const kinds = emitted.events.map((e) => e.kind).sort((a, b) => a - b);
check(JSON.stringify(kinds) === JSON.stringify([4, 5, 1059, 30443, 30777]), `kinds emitted: ${kinds}`);
for (const e of emitted.events) {
  check(verifyEvent(structuredClone(e)) === true, `verifyEvent accepts kind ${e.kind}`);
  const flipped = structuredClone(e);
  flipped.content = flipped.content + 'x';
  check(verifyEvent(flipped) === false, `verifyEvent refuses a changed kind ${e.kind}`);
  const badSig = structuredClone(e);
  badSig.sig = (badSig.sig[0] === '0' ? '1' : '0') + badSig.sig.slice(1);
  check(verifyEvent(badSig) === false, `verifyEvent refuses a flipped signature of kind ${e.kind}`);
}

// Our payloads open in nostr-tools, except the long frame.
const recipientSecret = hexToBytes(emitted.recipient_secret);
const ck = nip44.v2.utils.getConversationKey(recipientSecret, emitted.sender_public);
for (const { length, payload } of emitted.payloads) {
  if (length <= 65535) {
    let text = null;
    try {
      text = nip44.v2.decrypt(payload, ck);
    } catch (err) {
      text = `threw ${err.message}`;
    }
    check(text === alphabet(length), `nip44.v2.decrypt opens our ${length}-byte payload`);
  } else {
    let text = null;
    try {
      text = nip44.v2.decrypt(payload, ck);
    } catch (err) {
      text = `threw ${err.message}`;
    }
    check(text === alphabet(length), `nostr-tools opens our ${length}-byte long-frame payload`);
  }
}

// Their payloads open in ours.
const lengths = [1, 32, 33, 1000, 65535, 65536, 100000, 1048577];
const theirs = lengths.map((n) => nip44.v2.encrypt(alphabet(n), ck));
const recipientPublic = getPublicKey(recipientSecret);
// We hold the sender's secret (fixed in the tool); it opens with the recipient's public key.
const senderSecretHex = '11'.repeat(32);
const lines = execFileSync(tool, ['decrypt', senderSecretHex, recipientPublic], {
  input: theirs.join('\n') + '\n',
  maxBuffer: 64 << 20,
})
  .toString()
  .trim()
  .split('\n');
lengths.forEach((n, i) => {
  if (n > 1048576) {
    check(
      lines[i] === 'error: Message too large: 1048577 bytes exceeds limit of 1048576 bytes',
      `we refuse nostr-tools' ${n}-byte payload beyond our limit (${lines[i]})`,
    );
    return;
  }
  const sha = createHash('sha256').update(alphabet(n)).digest('hex');
  check(lines[i] === `${n} ${sha}`, `we open nostr-tools' ${n}-byte payload (${lines[i]?.slice(0, 40)})`);
});

if (failures) {
  console.error(`${failures} Nostr interop check(s) failed`);
  process.exit(1);
}
console.log('Nostr interop: all checks passed');
