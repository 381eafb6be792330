// Out-of-line encoders for the to-be-signed forms and the MLSMessage entry
// points, so that their templates are instantiated once.
#include "rfc9420/key_package.h"
#include "rfc9420/mls_message.h"

namespace brenvik::rfc9420 {

const Extension* find_extension(std::span<const Extension> list, ExtensionType type) {
  for (const auto& e : list)
    if (e.extension_type == type) return &e;
  return nullptr;
}

Bytes leaf_node_tbs(const LeafNode& leaf, const std::optional<LeafNodeGroupContext>& group) {
  TlsWriter w;
  tls_write_prefix<tls_field_count<LeafNode>() - 1>(w, leaf);
  if (leaf.leaf_node_source() != LeafNodeSource::key_package) {
    // Update and commit leaves are bound to their group; a missing context
    // here would sign something no member can verify.
    if (!group) throw std::logic_error("LeafNodeTBS of an update/commit leaf needs its group");
    w.opaque(group->group_id);
    w.u32(group->leaf_index);
  }
  return w.take();
}

Bytes key_package_tbs(const KeyPackage& kp) {
  TlsWriter w;
  tls_write_prefix<tls_field_count<KeyPackage>() - 1>(w, kp);
  return w.take();
}

Bytes group_info_tbs(const GroupInfo& gi) {
  TlsWriter w;
  tls_write_prefix<tls_field_count<GroupInfo>() - 1>(w, gi);
  return w.take();
}

Result<MlsMessage, TlsError> decode_mls_message(ByteView in) {
  return tls_decode<MlsMessage>(in);
}

Bytes encode_mls_message(const MlsMessage& m) {
  return tls_encode(m);
}

namespace {

// Reads what every framed message starts with: the version, the wire format
// and group_id<V> (a PublicMessage through its FramedContent), leaving `r`
// at the epoch. The wire format, or nothing when `r` holds no MLS 1.0
// PublicMessage or PrivateMessage.
std::optional<WireFormat> read_framed_prefix(TlsReader& r) {
  uint16_t version = r.u16();
  uint16_t wire_format = r.u16();
  if (!r.ok() || version != uint16_t(ProtocolVersion::mls10)) return std::nullopt;
  if (wire_format != uint16_t(WireFormat::public_message) &&
      wire_format != uint16_t(WireFormat::private_message))
    return std::nullopt;
  uint64_t group_id_len = r.varint();
  if (!r.ok() || group_id_len > r.remaining()) return std::nullopt;
  r.raw(static_cast<size_t>(group_id_len));
  return WireFormat(wire_format);
}

}  // namespace

std::optional<uint64_t> peek_message_epoch(ByteView in) {
  TlsReader r(in);
  if (!read_framed_prefix(r)) return std::nullopt;
  uint64_t epoch = r.u64();
  if (!r.ok()) return std::nullopt;
  return epoch;
}

std::optional<ByteView> peek_private_authenticated_data(ByteView in) {
  TlsReader r(in);
  if (read_framed_prefix(r) != WireFormat::private_message) return std::nullopt;
  // PrivateMessage (§6.3): after group_id<V>, uint64 epoch, ContentType,
  // authenticated_data<V>, then the encrypted parts.
  r.u64();
  r.u8();
  uint64_t aad_len = r.varint();
  if (!r.ok() || aad_len > r.remaining()) return std::nullopt;
  ByteView aad = r.raw(static_cast<size_t>(aad_len));
  if (!r.ok()) return std::nullopt;
  return aad;
}

}  // namespace brenvik::rfc9420
