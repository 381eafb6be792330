#!/usr/bin/env bash
# The library's X25519 and ChaCha20-Poly1305 (1 KiB) beside `openssl speed` on
# the same core: `scripts/crypto-speed.sh [build dir] [core] [rounds]`
# (defaults build/release, core 1, 5 rounds). Each round runs `openssl speed`
# and then bench_crypto on that core; the medians of the rounds are printed as
# microseconds per operation of CPU time (both tools count CPU time), with
# the ratio to `openssl speed`.
#
# `openssl speed ecdhx25519` derives again and again on one context whose key
# and peer are set once; `openssl speed -evp chacha20-poly1305` encrypts
# 1 KiB blocks that continue one message (no nonce, Poly1305 key or tag per
# block), which is the bulk rate rather than the cost of sealing a message.
# `-aead` does not change that here: OpenSSL 3.0's speed runs the same
# continuing updates for this cipher with or without it (the per-message
# loop, with its nonce, Poly1305 key and tag, is not what it times).
# The in-process references (BM_Reference_*) time the same OpenSSL calls a
# sealed message needs, as the floor of each wrapper; the ChaCha20-Poly1305
# rows are also given against that per-message sequence.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/release}"
core="${2:-1}"
rounds="${3:-5}"
bench="$build/bench/bench_crypto"
[ -x "$bench" ] || { echo "crypto-speed: $bench is not built (cmake --build --preset release --target bench_crypto)" >&2; exit 1; }
command -v openssl >/dev/null || { echo "crypto-speed: openssl is not installed" >&2; exit 1; }
command -v taskset >/dev/null || { echo "crypto-speed: taskset is not installed" >&2; exit 1; }

filter='^(BM_X25519Agree|BM_X25519FreshKeyAgree|BM_Reference_OpenSslX25519PreparedDerive|BM_Reference_SodiumX25519|BM_AeadKeyedSeal/chacha20poly1305/1024|BM_AeadKeyedOpen/chacha20poly1305/1024|BM_AeadOneShotSeal/chacha20poly1305/1024|BM_Reference_OpenSslChaChaPolySeal/1024|BM_Reference_OpenSslChaChaPolyStream/1024|BM_Reference_SodiumChaChaPolySeal/1024)$'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for r in $(seq 1 "$rounds"); do
  taskset -c "$core" openssl speed -mr -seconds 1 ecdhx25519 2>/dev/null >"$tmp/x25519.$r"
  taskset -c "$core" openssl speed -mr -seconds 1 -evp chacha20-poly1305 -bytes 1024 2>/dev/null >"$tmp/chacha.$r"
  taskset -c "$core" "$bench" --benchmark_filter="$filter" --benchmark_min_time=0.3 \
    --benchmark_format=json 2>/dev/null >"$tmp/bench.$r"
done
python3 - "$tmp" "$rounds" <<'PY'
import json, statistics, sys
tmp, rounds = sys.argv[1], int(sys.argv[2])
def speed_x25519(path):
    # "+F5:<index>:<bits>:<op/s>:<s/op>" (machine-readable ECDH result line)
    for line in open(path):
        if line.startswith("+F5:"):
            return 1e6 / float(line.strip().split(":")[3])
    raise SystemExit("crypto-speed: no X25519 line in openssl speed output")
def speed_chacha(path):
    # "+F:<index>:<name>:<bytes/s for each size>"
    for line in open(path):
        if line.startswith("+F:"):
            return 1024 / float(line.strip().split(":")[3]) * 1e6
    raise SystemExit("crypto-speed: no cipher line in openssl speed output")
ours = {}
for r in range(1, rounds + 1):
    for b in json.load(open(f"{tmp}/bench.{r}"))["benchmarks"]:
        unit = {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]]
        ours.setdefault(b["name"], []).append(b["cpu_time"] * unit)
x = statistics.median(speed_x25519(f"{tmp}/x25519.{r}") for r in range(1, rounds + 1))
c = statistics.median(speed_chacha(f"{tmp}/chacha.{r}") for r in range(1, rounds + 1))
print(f"medians of {rounds} rounds, CPU microseconds per operation, one core")
print(f"{'':52s} {'us/op':>9s} {'x openssl speed':>16s}")
def row(name, ref, per_message=None):
    if name in ours:
        v = statistics.median(ours[name])
        extra = f" {v / per_message:14.2f}" if per_message else ""
        print(f"  {name:50s} {v:9.3f} {v / ref:16.2f}{extra}")
print(f"openssl speed ecdhx25519 {'':27s} {x:9.3f} {1:16.2f}")
for n in ["BM_X25519Agree", "BM_X25519FreshKeyAgree", "BM_Reference_OpenSslX25519PreparedDerive",
          "BM_Reference_SodiumX25519"]:
    row(n, x)
seq = ours.get("BM_Reference_OpenSslChaChaPolySeal/1024")
seq = statistics.median(seq) if seq else None
print(f"openssl speed -evp chacha20-poly1305 (1 KiB) {'':7s} {c:9.3f} {1:16.2f}"
      + (f" {'x EVP per message':>14s}" if seq else ""))
for n in ["BM_AeadKeyedSeal/chacha20poly1305/1024", "BM_AeadKeyedOpen/chacha20poly1305/1024",
          "BM_AeadOneShotSeal/chacha20poly1305/1024", "BM_Reference_OpenSslChaChaPolySeal/1024",
          "BM_Reference_OpenSslChaChaPolyStream/1024", "BM_Reference_SodiumChaChaPolySeal/1024"]:
    row(n, c, seq)
PY
