// The sets a document's subscribers join, for tests that run one shape
// over each: a subscriber of any set that calls a body and stays.
#pragma once

#include <functional>
#include <string>

#include "kesu/doc/kesu_doc.h"

namespace kesu {

// Maps each subscriber kind to the document call that registers it and to a printable name, so one
// test body can run over all six. The caller's body takes no arguments, so each registration wraps
// it in a callback that drops what the document passes. A new kind needs a case in both switches,
// as neither has a default.
enum class SubscriberKind {
  LocalUpdate,
  DocEventRoot,
  DocEventContainer,
  PreCommit,
  FirstCommit,
  PeerIdChange
};

// Subscribes `on_call` as a subscriber of `kind` that stays until removed.
inline SubscriptionId subscribe_as(KesuDoc& doc, SubscriberKind kind,
                                   std::function<void()> on_call) {
  switch (kind) {
    case SubscriberKind::LocalUpdate:
      // The callback holds its own copy of the body, since it outlives this call; returning true
      // is what keeps it subscribed.
      return doc.subscribe_local_update([on_call](const Bytes&) {
        on_call();
        return true;
      });
    case SubscriberKind::DocEventRoot:
      return doc.subscribe_root([on_call](const SubscriberEvent&) {
        on_call();
        return true;
      });
    case SubscriberKind::DocEventContainer:
      // Bound to the root text "t" alone, so a test must change that text for this kind to be
      // called.
      return doc.subscribe(ContainerID::root("t", ContainerType::Kind::Text),
                           [on_call](const SubscriberEvent&) {
                             on_call();
                             return true;
                           });
    case SubscriberKind::PreCommit:
      return doc.subscribe_pre_commit(
          [on_call](const ChangeSummary&, const std::string&, ChangeAmendment&) {
            on_call();
            return true;
          });
    case SubscriberKind::FirstCommit:
      return doc.subscribe_first_commit_from_peer([on_call](PeerID) {
        on_call();
        return true;
      });
    case SubscriberKind::PeerIdChange:
      return doc.subscribe_peer_id_change([on_call](ID) {
        on_call();
        return true;
      });
  }
  // Reached only by a value that matches no enumerator; nothing has been subscribed then.
  return 0;
}

inline std::string kind_name(SubscriberKind k) {
  switch (k) {
    case SubscriberKind::LocalUpdate:
      return "LocalUpdate";
    case SubscriberKind::DocEventRoot:
      return "DocEventRoot";
    case SubscriberKind::DocEventContainer:
      return "DocEventContainer";
    case SubscriberKind::PreCommit:
      return "PreCommit";
    case SubscriberKind::FirstCommit:
      return "FirstCommit";
    case SubscriberKind::PeerIdChange:
      return "PeerIdChange";
  }
  return "";
}

}  // namespace kesu
