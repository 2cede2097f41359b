#pragma once
// The realtime speech-translation stream through a managed session: the managed-session
// service has opened the session already and handed out a WebSocket address, which is
// reached with the session's token as a bearer header. Audio goes up as binary frames;
// the messages coming down are those of the DeepL Voice session (run_voice_receiver).
//
// Threading: as run_voice_session, three tasks on the shared io_context.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "deepl/deepl_voice.hpp"
#include "net/websocket_client.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

// The same as for a session with the operator's own key.
using ManagedVoiceOptions = VoiceConnectOptions;

// How errors name the service on this road.
inline constexpr std::string_view managed_voice_service_name = "managed DeepL Voice";

// Fails before anything is sent when the address is missing or unusable, or when the
// bearer value holds a control character other than a tab.
boost::asio::awaitable<Status> run_managed_voice_session(ManagedSessionInfo info, AudioBlockReceiver audio,
                                                         VoiceEventSender events, ManagedVoiceOptions options = {});
// One binary frame per non-empty block, then end_of_source_media and our close frame.
boost::asio::awaitable<Status> run_managed_voice_sender(WebSocketSender ws, AudioBlockReceiver audio);
boost::asio::awaitable<Status> run_managed_voice_receiver(WebSocketReceiver ws, VoiceEventSender events);

}  // namespace halyard
