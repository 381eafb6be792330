// The rules on the texts the data store is handed: document and container
// names, space names, map keys, blob hashes and attachment descriptors.
// Lengths count UTF-8 bytes and are tested before characters; characters are
// tested byte by byte, so every byte of a multi-byte character breaks a
// character rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "datastore/data_store_error.h"
#include "util/result.h"

namespace brenvik::datastore {

inline constexpr size_t kMaxNameLen = 128;
inline constexpr size_t kMaxKeyLen = 256;
inline constexpr size_t kBlobHashLen = 64;
inline constexpr uint64_t kMaxAttachmentSize = 9'223'372'036'854'775'807ull;  // 2^63 - 1
inline constexpr size_t kMaxAttachmentNameLen = 256;
inline constexpr size_t kMaxAttachmentMimeLen = 255;

namespace reason {
inline constexpr std::string_view kEmpty = "must not be empty";
inline constexpr std::string_view kNameTooLong = "longer than MAX_NAME_LEN";
inline constexpr std::string_view kKeyTooLong = "longer than MAX_KEY_LEN";
inline constexpr std::string_view kNameChars = "may only contain A-Z a-z 0-9 . _ -";
inline constexpr std::string_view kSpaceChars = "may only contain A-Z a-z 0-9 . _ - :";
inline constexpr std::string_view kHashLength = "hash must be exactly 64 characters";
inline constexpr std::string_view kHashHex = "hash must be lowercase hex";
inline constexpr std::string_view kSizeZero = "size must not be zero";
inline constexpr std::string_view kSizeTooLarge = "size is larger than MAX_ATTACHMENT_SIZE";
inline constexpr std::string_view kAttachmentNameTooLong =
    "name is longer than MAX_ATTACHMENT_NAME_LEN";
inline constexpr std::string_view kMimeTooLong = "mime is longer than MAX_ATTACHMENT_MIME_LEN";
}  // namespace reason

using NameCheck = Result<void, DataStoreError>;

// Document, container and interest-pattern names: 1..128 bytes of
// A-Z a-z 0-9 . _ -
NameCheck validate_name(std::string_view name);
// Space names: as names, plus ':'.
NameCheck validate_space_name(std::string_view name);
// Map keys: 1..256 bytes of any text.
NameCheck validate_key(std::string_view key);
// 64 lowercase hexadecimal characters.
NameCheck validate_blob_hash(std::string_view hash);
// Hash length, hash characters, size zero, size over 2^63 - 1, name over 256
// bytes, MIME type over 255 bytes: the first failure wins.
NameCheck validate_attachment_descriptor(std::string_view hash, uint64_t size,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& mime);

}  // namespace brenvik::datastore
