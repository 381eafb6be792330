// GCC 12 reports a false -Wrestrict on "literal" + std::string temporaries
// at -O2 and above (GCC PR 105329); the concatenations here are ordinary.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
#include "kesu/common/error.h"

#include <execinfo.h>

#include <cstdlib>

namespace kesu {

namespace {
// Turns the engine's error values into text and converts errors between layers. message() gives
// the wording shown to users and debug() a structural form with the kind's name and fields. Both
// switch on the stored kind and read the fields that the kind's factory filled in, so an error has
// to be built by the factory that fits its kind. Codec errors enter through from_columnar, and
// errors leave for export callers through KesuEncodeError::from, which reuses the stored text or
// the finished message. A separate helper adds a source location and, if the environment asks for
// it, a stack trace to a message.
std::string num(uint64_t v) {
  return std::to_string(v);
}

// Uses the debug() form of the ids, so a single root Text container named a gives [Root("a"
// Text)]. An empty list gives [].
std::string containers_debug(const std::vector<ContainerID>& cs) {
  std::string s = "[";
  for (size_t i = 0; i < cs.size(); ++i) {
    if (i) s += ", ";
    s += cs[i].debug();
  }
  return s + "]";
}
}  // namespace

// Each fixed text stays one literal, whole, so that it can be searched for.
// clang-format off
std::string KesuTreeError::message() const {
  // There is no default label, so compilers that check enum switches can point out a kind added
  // without a text. The empty string after the switch is left for values outside the enum.
  switch (kind_) {
    case KesuTreeErrorKind::CyclicMoveError:
      return "`Cycle move` occurs when moving tree nodes.";
    case KesuTreeErrorKind::InvalidParent:
      return "The provided parent id is invalid";
    case KesuTreeErrorKind::TreeNodeParentNotFound:
      return "The parent of tree node is not found " + tree_.debug();
    case KesuTreeErrorKind::TreeNodeNotExist:
      return "TreeID " + tree_.debug() + " doesn't exist";
    case KesuTreeErrorKind::IndexOutOfBound:
      // Index first, then length, the reverse of the factory's arguments: index_out_of_bound(3, 5)
      // gives "The index(5) should be <= the length of children (3)".
      return "The index(" + num(index_) + ") should be <= the length of children (" + num(len_) +
             ")";
    case KesuTreeErrorKind::FractionalIndexNotEnabled:
      return "Fractional index is not enabled, you should enable it first by `KesuTree::set_enable_fractional_index`";
    case KesuTreeErrorKind::TreeNodeDeletedOrNotExist:
      return "TreeID " + tree_.debug() + " is deleted or does not exist";
  }
  return {};
}
// clang-format on

std::string KesuTreeError::debug() const {
  // The names are spelled out by hand, so renaming an enumerator does not change this output by
  // itself.
  switch (kind_) {
    case KesuTreeErrorKind::CyclicMoveError:
      return "CyclicMoveError";
    case KesuTreeErrorKind::InvalidParent:
      return "InvalidParent";
    case KesuTreeErrorKind::TreeNodeParentNotFound:
      return "TreeNodeParentNotFound(" + tree_.debug() + ")";
    case KesuTreeErrorKind::TreeNodeNotExist:
      return "TreeNodeNotExist(" + tree_.debug() + ")";
    case KesuTreeErrorKind::IndexOutOfBound:
      return "IndexOutOfBound { len: " + num(len_) + ", index: " + num(index_) + " }";
    case KesuTreeErrorKind::FractionalIndexNotEnabled:
      return "FractionalIndexNotEnabled";
    case KesuTreeErrorKind::TreeNodeDeletedOrNotExist:
      return "TreeNodeDeletedOrNotExist(" + tree_.debug() + ")";
  }
  return {};
}

// The ColumnarErrorKind is lost here and only the message text is carried over, so a caller that
// needs the codec's kind must look at it before converting.
KesuError KesuError::from_columnar(const ColumnarError& c) {
  switch (c.kind()) {
    // RleEncodeError and OverflowError share this branch with the two decode kinds. The prefix
    // becomes part of the stored text, which message() wraps once more: a codec message "x" is
    // finally shown as "Decode error: (Failed to decode Columnar: x)".
    case ColumnarErrorKind::ColumnarDecodeError:
    case ColumnarErrorKind::RleEncodeError:
    case ColumnarErrorKind::RleDecodeError:
    case ColumnarErrorKind::OverflowError:
      return decode("Failed to decode Columnar: " + c.message());
    case ColumnarErrorKind::SerializeError:
    case ColumnarErrorKind::ColumnarEncodeError:
    case ColumnarErrorKind::InvalidStrategy:
    case ColumnarErrorKind::IOError:
    case ColumnarErrorKind::Unknown:
      return unknown(c.message());
  }
  // Reached for a kind value without a label above, which is then treated like Unknown.
  return unknown(c.message());
}

// clang-format off
std::string KesuError::message() const {
  using K = KesuErrorKind;
  // What a_, b_, id_ and text_ mean depends on the kind, so a case must read them the way its
  // factory stored them. TreeError and ContainerDeleted read the first element of a vector, which
  // tree() and container_deleted() put there; with an empty vector front() is undefined.
  // operator== compares these texts, so a change of wording can also change which errors count as
  // equal.
  switch (kind_) {
    case K::UnmatchedContext:
      // The found peer is b_ and the expected one a_, so they are printed in reverse:
      // unmatched_context(1, 2) names client_id(2) for the context and client_id(1) for the
      // container.
      return "Context's client_id(" + num(b_) + ") does not match Container's client_id(" +
             num(a_) + ")";
    case K::DecodeVersionVectorError:
      return "Decode error: Version vector error. Please provide correct version.";
    case K::DecodeError:
      return "Decode error: (" + text_ + ")";
    case K::DecodeDataCorruptionError:
      return "Decode error: The data is either corrupted or originates from an older version that is incompatible due to a breaking change.";
    case K::DecodeChecksumMismatchError:
      return "Decode error: Checksum mismatch. The data is corrupted.";
    case K::IncompatibleFutureEncodingError:
      return "Decode error: Encoding version \"" + num(a_) +
             "\" is incompatible. Kesu's encoding is backward compatible but not forward compatible. Please upgrade the version of Kesu to support this version of the exported data.";
    case K::JsError:
      return "Js error (" + text_ + ")";
    case K::LockError:
      return "Cannot get lock or the lock is poisoned";
    case K::DuplicatedTransactionError:
      return "Each AppState can only have one transaction at a time";
    case K::NotFoundError:
      return "Cannot find (" + text_ + ")";
    case K::TransactionError:
      return "Transaction error (" + text_ + ")";
    case K::OutOfBound:
      // out_of_bound(7, 5, "f") ends in "The given pos is 7, but the length is 5. f". With an
      // empty info the text ends in a space.
      return "Index out of bound. The given pos is " + num(a_) + ", but the length is " + num(b_) +
             ". " + text_;
    case K::UsedOpID:
      return "Every op id should be unique. ID " + id_.to_string() +
             " has been used. You should use a new PeerID to edit the content. ";
    case K::ConcurrentOpsWithSamePeerID:
      // The peer is unsigned and goes through num(), but the counters are signed and need
      // std::to_string directly: num() would print -1 as 18446744073709551615.
      return "Concurrent ops with the same peer id is not allowed. PeerID: " + num(a_) +
             ", LastCounter: " + std::to_string(c1_) + ", CurrentCounter: " + std::to_string(c2_);
    case K::TreeError:
      return "Movable Tree Error: " + tree_.front().message();
    case K::ArgErr:
      return "Invalid argument (" + text_ + ")";
    case K::AutoCommitNotStarted:
      return "Auto commit has not started. The doc is readonly when detached and detached editing is not enabled.";
    case K::StyleConfigMissing:
      return "Style configuration missing for \"(" + key_.debug() +
             ")\". Please provide the style configuration using `configTextStyle` on your Kesu "
             "doc.";
    case K::Unknown:
      return "Unknown Error (" + text_ + ")";
    // UndoInvalidIdSpan below has the same wording, so the text alone cannot tell the two kinds
    // apart; kind() and debug() can.
    case K::FrontiersNotFound:
      return "The given ID (" + id_.to_string() + ") is not contained by the doc";
    case K::ImportWhenInTxn:
      return "Cannot import when the doc is in a transaction";
    case K::MisuseDetachedContainer:
      return "The given method (" + text_ +
             ") is not allowed when the container is detached. You should insert the container to the doc first.";
    case K::NotImplemented:
      return "Not implemented: " + text_;
    case K::ReattachAttachedContainer:
      return "Reattach a container that is already attached";
    case K::EditWhenDetached:
      return "Edit is not allowed when the doc is in the detached mode.";
    case K::UndoInvalidIdSpan:
      return "The given ID (" + id_.to_string() + ") is not contained by the doc";
    case K::UndoWithDifferentPeerId:
      return "PeerID cannot be changed. Expected: " + num(a_) + ", Actual: " + num(b_);
    case K::UndoGroupAlreadyStarted:
      return "There is already an active undo group, call `group_end` first";
    case K::InvalidJsonSchema:
      return "There is no active undo group, call `group_start` first";
    case K::UTF8InUnicodeCodePoint:
      return "Cannot insert or delete utf-8 in the middle of the codepoint in Unicode";
    case K::UTF16InUnicodeCodePoint:
      return "Cannot insert or delete utf-16 in the middle of the codepoint in Unicode";
    case K::EndIndexLessThanStartIndex:
      return "The end index cannot be less than the start index";
    case K::InvalidRootContainerName:
      return "Invalid root container name! Don't include '/' or '\\0'";
    case K::ImportUpdatesThatDependsOnOutdatedVersion:
      // clang-format off
      return "Import Failed: The dependencies of the importing updates are not included in the shallow history of the doc.";
      // clang-format on
    case K::SwitchToVersionBeforeShallowRoot:
      // clang-format off
      return "You cannot switch a document to a version before the shallow history's start version.";
      // clang-format on
    case K::ContainerDeleted:
      // Shows the text form of the id, such as cid:root-a:Text, whereas the ContainersNotFound
      // list below uses the Root("a" Text) form.
      return "The container " + containers_.front().to_string() +
             " is deleted. You cannot apply the op on a deleted container.";
    case K::InvalidPeerID:
      return "You cannot set the `PeerID` with `PeerID::MAX`, which is an internal specific value";
    case K::ContainersNotFound:
      return "The containers " + containers_debug(containers_) + " are not found in the doc";
    case K::ImportUnsupportedEncodingMode:
      return "Import failed: Deprecated encoding mode";
  }
  return {};
}
// clang-format on

std::string KesuError::debug() const {
  using K = KesuErrorKind;
  // Stored texts pass through debug_quote here, while message() inserts them as they are.
  auto q = [](const std::string& s) { return debug_quote(s); };
  // Spells out both fields, unlike the ID::to_string() used by message(): peer 1 with counter 2
  // reads "ID { peer: 1, counter: 2 }" here and "2@1" there.
  auto id_debug = [](ID id) {
    return "ID { peer: " + num(id.peer) + ", counter: " + std::to_string(id.counter) + " }";
  };
  // Also shows fields that message() leaves out: the position of the two code point kinds, and the
  // start and end of EndIndexLessThanStartIndex.
  switch (kind_) {
    case K::UnmatchedContext:
      return "UnmatchedContext { expected: " + num(a_) + ", found: " + num(b_) + " }";
    case K::DecodeVersionVectorError:
      return "DecodeVersionVectorError";
    case K::DecodeError:
      return "DecodeError(" + q(text_) + ")";
    case K::DecodeDataCorruptionError:
      return "DecodeDataCorruptionError";
    case K::DecodeChecksumMismatchError:
      return "DecodeChecksumMismatchError";
    case K::IncompatibleFutureEncodingError:
      return "IncompatibleFutureEncodingError(" + num(a_) + ")";
    case K::JsError:
      return "JsError(" + q(text_) + ")";
    case K::LockError:
      return "LockError";
    case K::DuplicatedTransactionError:
      return "DuplicatedTransactionError";
    case K::NotFoundError:
      return "NotFoundError(" + q(text_) + ")";
    case K::TransactionError:
      return "TransactionError(" + q(text_) + ")";
    case K::OutOfBound:
      return "OutOfBound { pos: " + num(a_) + ", len: " + num(b_) + ", info: " + q(text_) + " }";
    case K::UsedOpID:
      return "UsedOpID { id: " + id_debug(id_) + " }";
    case K::ConcurrentOpsWithSamePeerID:
      return "ConcurrentOpsWithSamePeerID { peer: " + num(a_) +
             ", last_counter: " + std::to_string(c1_) + ", current: " + std::to_string(c2_) + " }";
    case K::TreeError:
      return "TreeError(" + tree_.front().debug() + ")";
    case K::ArgErr:
      return "ArgErr(" + q(text_) + ")";
    case K::AutoCommitNotStarted:
      return "AutoCommitNotStarted";
    case K::StyleConfigMissing:
      return "StyleConfigMissing(" + key_.debug() + ")";
    case K::Unknown:
      return "Unknown(" + q(text_) + ")";
    case K::FrontiersNotFound:
      return "FrontiersNotFound(" + id_debug(id_) + ")";
    case K::ImportWhenInTxn:
      return "ImportWhenInTxn";
    case K::MisuseDetachedContainer:
      return "MisuseDetachedContainer { method: " + q(text_) + " }";
    case K::NotImplemented:
      return "NotImplemented(" + q(text_) + ")";
    case K::ReattachAttachedContainer:
      return "ReattachAttachedContainer";
    case K::EditWhenDetached:
      return "EditWhenDetached";
    case K::UndoInvalidIdSpan:
      return "UndoInvalidIdSpan(" + id_debug(id_) + ")";
    case K::UndoWithDifferentPeerId:
      return "UndoWithDifferentPeerId { expected: " + num(a_) + ", actual: " + num(b_) + " }";
    case K::UndoGroupAlreadyStarted:
      return "UndoGroupAlreadyStarted";
    case K::InvalidJsonSchema:
      return "InvalidJsonSchema";
    case K::UTF8InUnicodeCodePoint:
      return "UTF8InUnicodeCodePoint { pos: " + num(a_) + " }";
    case K::UTF16InUnicodeCodePoint:
      return "UTF16InUnicodeCodePoint { pos: " + num(a_) + " }";
    case K::EndIndexLessThanStartIndex:
      return "EndIndexLessThanStartIndex { start: " + num(a_) + ", end: " + num(b_) + " }";
    case K::InvalidRootContainerName:
      return "InvalidRootContainerName";
    case K::ImportUpdatesThatDependsOnOutdatedVersion:
      return "ImportUpdatesThatDependsOnOutdatedVersion";
    case K::SwitchToVersionBeforeShallowRoot:
      return "SwitchToVersionBeforeShallowRoot";
    case K::ContainerDeleted:
      return "ContainerDeleted { container: " + containers_.front().debug() + " }";
    case K::InvalidPeerID:
      return "InvalidPeerID";
    case K::ContainersNotFound:
      return "ContainersNotFound { containers: " + containers_debug(containers_) + " }";
    case K::ImportUnsupportedEncodingMode:
      return "ImportUnsupportedEncodingMode";
  }
  return {};
}

// Everything but the two not-found kinds becomes InternalError, after which the original kind can
// be told only from the text.
KesuEncodeError KesuEncodeError::from(const KesuError& e) {
  switch (e.kind()) {
    // Takes the bare text because the new error's message() adds its own lead-in: "x" becomes "The
    // frontiers are not found in this doc: x", without "Cannot find (x)" nested inside. Unknown
    // below avoids its own wrapper in the same way.
    case KesuErrorKind::NotFoundError:
      return of(KesuEncodeErrorKind::FrontiersNotFound, e.text());
    case KesuErrorKind::FrontiersNotFound:
      return of(KesuEncodeErrorKind::FrontiersNotFound, e.id().to_string());
    case KesuErrorKind::Unknown:
      return of(KesuEncodeErrorKind::InternalError, e.text());
    // Many of these kinds store no text, so text() would lose the reason; the full message keeps
    // it. LockError becomes "Export failed: Cannot get lock or the lock is poisoned". A newly
    // added kind also lands here without any compiler notice.
    default:
      return of(KesuEncodeErrorKind::InternalError, e.message());
  }
}

// clang-format off
std::string KesuEncodeError::message() const {
  // Only FrontiersNotFound and InternalError show text_. A text given to of() for the other two
  // stays invisible here but still counts in the defaulted comparison.
  switch (kind_) {
    case KesuEncodeErrorKind::FrontiersNotFound:
      return "The frontiers are not found in this doc: " + text_;
    case KesuEncodeErrorKind::ShallowSnapshotIncompatibleWithOldFormat:
      return "Shallow snapshot incompatible with old snapshot format. Use new snapshot format or avoid shallow snapshots for storage.";
    case KesuEncodeErrorKind::UnknownContainer:
      return "Cannot export shallow snapshot with unknown container type. Please upgrade the Kesu version.";
    case KesuEncodeErrorKind::InternalError:
      return "Export failed: " + text_;
  }
  return {};
}
// clang-format on

std::string located_message(std::string_view message, std::source_location loc) {
  std::string s(message);
  s += " at ";
  s += loc.file_name();
  s += ":" + std::to_string(loc.line()) + ":" + std::to_string(loc.column());
  const char* env = std::getenv("BRENVIK_BACKTRACE");
  // Null is tested first, since a string_view must not be built from it. An empty value counts as
  // unset, and otherwise only the exact text "0" keeps the trace off, so "false" turns it on.
  if (env && *env && std::string_view(env) != "0") {
    // backtrace() stores at most the 64 innermost frames and returns how many it stored, so the
    // outer end of a deeper stack is cut off.
    void* frames[64];
    int n = backtrace(frames, 64);
    char** names = backtrace_symbols(frames, n);
    s += "\nBacktrace:\n";
    for (int i = 0; i < n; ++i) {
      // backtrace_symbols returns null when it cannot get memory; the frames then show as "?" and
      // their number can still be seen.
      s += names ? names[i] : "?";
      if (i + 1 < n) s += "\n";
    }
    // The table and its strings are one malloc block owned by the caller, so this one call
    // releases everything and the single names must not be freed. The names have been copied into
    // s by now, and freeing null does nothing.
    std::free(names);
  }
  s.shrink_to_fit();
  return s;
}

}  // namespace kesu
