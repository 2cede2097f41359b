/*
 * Decides whether a managed session has a voice address that is present and not blank.
 */
#include "runtime/start_request.hpp"

#include "base/text.hpp"

namespace halyard {

bool ManagedSessionInfo::has_voice_ws_url() const { return voice_ws_url && !is_blank(*voice_ws_url); }

}  // namespace halyard
