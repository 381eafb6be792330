// A Nostr relay on loopback for the host tests: the relay logic (message
// validation, event id and signature checks, subscriptions, live fan-out,
// EOSE, OK answers) is the independent @nostr-relay package's; only the
// event store below is ours, because its packaged stores need a native
// database module. Prints "listening <port>" once it accepts connections and
// runs until its standard input closes.
//
// Usage: node nostr_relay.mjs

import { WebSocketServer } from "ws";
import { NostrRelay } from "@nostr-relay/core";
import { EventRepository, EventType, EventUtils, LogLevel } from "@nostr-relay/common";
import { Validator } from "@nostr-relay/validator";

// Regular events kept in arrival order; a replaceable event (by author and
// kind, plus the "d" tag for the parameterised kinds) replaces an older one,
// as NIP-01 asks of a relay.
class MemoryEventRepository extends EventRepository {
  constructor() {
    super();
    this.events = [];
  }

  isSearchSupported() {
    return false;
  }

  upsert(event) {
    if (this.events.some((e) => e.id === event.id)) return { isDuplicate: true };
    const type = EventUtils.getType(event.kind);
    if (type === EventType.REPLACEABLE || type === EventType.PARAMETERIZED_REPLACEABLE) {
      const d = type === EventType.PARAMETERIZED_REPLACEABLE ? EventUtils.extractDTagValue(event) : null;
      const same = (e) =>
        e.pubkey === event.pubkey &&
        e.kind === event.kind &&
        (type !== EventType.PARAMETERIZED_REPLACEABLE || EventUtils.extractDTagValue(e) === d);
      const older = this.events.find(same);
      if (older && (older.created_at > event.created_at ||
                    (older.created_at === event.created_at && older.id < event.id))) {
        return { isDuplicate: true };
      }
      this.events = this.events.filter((e) => !same(e));
    }
    this.events.push(event);
    return { isDuplicate: false };
  }

  find(filter) {
    const found = this.events
      .filter((e) => EventUtils.isMatchingFilter(e, filter))
      .sort((a, b) => b.created_at - a.created_at);
    return filter.limit !== undefined ? found.slice(0, filter.limit) : found;
  }

  async destroy() {}
}

const relay = new NostrRelay(new MemoryEventRepository(), { logLevel: LogLevel.ERROR });
const validator = new Validator();
const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });

server.on("connection", (ws) => {
  relay.handleConnection(ws);
  ws.on("message", async (data) => {
    try {
      const message = await validator.validateIncomingMessage(data);
      await relay.handleMessage(ws, message);
    } catch (e) {
      ws.send(JSON.stringify(["NOTICE", `invalid: ${e.message}`]));
    }
  });
  ws.on("close", () => relay.handleDisconnect(ws));
});

server.on("listening", () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});

process.stdin.resume();
process.stdin.on("end", async () => {
  server.close();
  await relay.destroy();
  process.exit(0);
});
