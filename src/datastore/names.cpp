/*
 * Judges texts by length and character rules and answers with an empty success or the error of the
 * first rule broken. The name and key validators differ only in the limit, the reasons and the
 * byte predicate they hand to one shared routine, while the attachment check begins with the blob
 * hash check and passes its error on unchanged. No state is kept between calls.
 */
#include "datastore/names.h"

#include <string>

namespace brenvik::datastore {

namespace {

bool name_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// A null `allowed` means there is no character rule, and `chars` then goes unused. A 129-byte name
// made of spaces is reported as too long, not for its characters.
NameCheck check(std::string_view text, size_t limit, std::string_view too_long,
                bool (*allowed)(unsigned char), std::string_view chars) {
  if (text.empty()) return Err(DataStoreError::invalid_name(std::string(text), reason::kEmpty));
  if (text.size() > limit) return Err(DataStoreError::invalid_name(std::string(text), too_long));
  if (allowed != nullptr)
    for (char c : text)
      if (!allowed(static_cast<unsigned char>(c)))
        return Err(DataStoreError::invalid_name(std::string(text), chars));
  return {};
}

}  // namespace

NameCheck validate_name(std::string_view name) {
  return check(name, kMaxNameLen, reason::kNameTooLong, &name_byte, reason::kNameChars);
}

NameCheck validate_space_name(std::string_view name) {
  // The lambda must capture nothing, or it would not convert to the function pointer `check`
  // takes.
  return check(
      name, kMaxNameLen, reason::kNameTooLong,
      [](unsigned char c) { return name_byte(c) || c == ':'; }, reason::kSpaceChars);
}

NameCheck validate_key(std::string_view key) {
  return check(key, kMaxKeyLen, reason::kKeyTooLong, nullptr, {});
}

NameCheck validate_blob_hash(std::string_view hash) {
  if (hash.size() != kBlobHashLen)
    return Err(DataStoreError::invalid_attachment(reason::kHashLength));
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return Err(DataStoreError::invalid_attachment(reason::kHashHex));
  return {};
}

NameCheck validate_attachment_descriptor(std::string_view hash, uint64_t size,
                                         const std::optional<std::string>& name,
                                         const std::optional<std::string>& mime) {
  if (auto r = validate_blob_hash(hash); !r.ok()) return r;
  if (size == 0) return Err(DataStoreError::invalid_attachment(reason::kSizeZero));
  if (size > kMaxAttachmentSize)
    return Err(DataStoreError::invalid_attachment(reason::kSizeTooLarge));
  // An absent or empty name passes, as only the upper limit is tested.
  if (name && name->size() > kMaxAttachmentNameLen)
    return Err(DataStoreError::invalid_attachment(reason::kAttachmentNameTooLong));
  if (mime && mime->size() > kMaxAttachmentMimeLen)
    return Err(DataStoreError::invalid_attachment(reason::kMimeTooLong));
  return {};
}

}  // namespace brenvik::datastore
