/*
 * Builds a MediaRoad by binding references to its collaborators, calling none of them.
 */
#include "protocol/media_road/media_road.h"

namespace brenvik {

// Both structs come by value but hold only references, so the members bind to the caller's
// objects, not to these short-lived parameters; a later change to the local user id is therefore
// seen here.
MediaRoad::MediaRoad(Parts parts, Answers answers)
    : config_(parts.config),
      clock_(parts.clock),
      local_user_id_(parts.local_user_id),
      media_(parts.media),
      transport_manager_(parts.transports),
      sessions_(parts.sessions),
      blocked_(parts.blocked),
      mls_state_(parts.mls),
      persist_(parts.persist),
      events_(parts.events),
      data_(parts.data),
      secure_(parts.secure),
      policy_(answers.policy),
      data_capabilities_(answers.data_capabilities),
      carriage_(parts.carriage),
      messages_(parts.messages) {}

}  // namespace brenvik
