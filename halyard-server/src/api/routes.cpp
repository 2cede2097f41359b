/*
 * Lists the server's API routes in one table and ties them to one server's state. Each row pairs a
 * method and path with a handler wrapped by `plain`, `on_runtime` or `on_desktop`, which read the
 * input, check for the runtime or the desktop services where needed, and then make the call.
 * `bind_routes` walks the table and gives the HTTP layer a `Route` per row, whose handler adds the
 * shared state and services to the request. The table holds no server state and lives as long as
 * the program, which the bound handlers rely on.
 */
#include "api/routes.hpp"

#include <memory>
#include <utility>

#include "api/audio_handlers.hpp"
#include "api/caption_handlers.hpp"
#include "api/condense_handlers.hpp"
#include "api/desktop_handlers.hpp"
#include "api/glossary_handlers.hpp"
#include "api/language_handlers.hpp"
#include "api/page_handlers.hpp"
#include "api/route_kinds.hpp"
#include "api/session_handlers.hpp"
#include "api/settings_handlers.hpp"
#include "api/sign_in_handlers.hpp"

namespace halyard {

namespace routes {

// `on_runtime` reaches this only after the input was read, so a malformed body gets its own
// refusal even when there is no runtime.
ServerResponse no_runtime() { return error_response(Error("the session runtime is not available")); }

// `on_desktop` answers this before it hands anything to the blocking pool.
ServerResponse no_desktop() { return error_response(Error("desktop services are not available")); }

// Lets a handler that ends with a `Result<Json>` return it directly: an error takes the same error
// form as the two guards above.
ServerResponse json_or_error(const Result<Json>& r) {
    if (!r) return error_response(r.error());
    return json_response(*r);
}

}  // namespace routes

namespace {

using namespace routes;

// The input kind in the angle brackets must yield arguments that the handler's extra parameters
// accept, or the row does not compile. For example, `JsonBody<FailoverRequest>` turns the body
// into a tuple of one record, which becomes the third argument of `set_failover_mode`; `NoInput`
// adds none.
std::vector<ApiRoute> build_table() {
    return {
        plain<NoInput>("GET", "/", "root_redirect", root_redirect_route),
        plain<NoInput>("GET", "/operator", "operator_page", operator_page_route),
        plain<NoInput>("GET", "/captions", "captions_page", captions_page_route),
        on_runtime<NoInput>("GET", "/api/status", "get_status", get_status),
        plain<NoInput>("GET", "/api/audio/devices", "list_audio_devices", list_audio_devices),
        on_runtime<NoInput>("GET", "/api/audio/test-files", "list_test_audio_files", list_test_audio_files),
        on_runtime<NoInput>("GET", "/api/glossary/local", "get_local_glossary", get_local_glossary),
        plain<NoInput>("GET", "/api/glossary/remote", "list_remote_glossaries", list_remote_glossaries),
        plain<NoInput>("POST", "/api/glossary/sync", "sync_glossary", sync_glossary),
        on_runtime<JsonBody<StartRequest>>("POST", "/api/control/start", "start_session", start_session),
        on_runtime<NoInput>("POST", "/api/control/stop", "stop_session", stop_session),
        on_runtime<JsonBody<FailoverRequest>>("POST", "/api/control/failover", "set_failover_mode", set_failover_mode),
        on_runtime<JsonBody<AudioGainRequest>>("POST", "/api/audio/gain", "set_audio_gain", set_audio_gain),
        on_runtime<JsonBody<AudioMonitorRequest>>("POST", "/api/audio/monitor", "set_audio_monitor",
                                                   set_audio_monitor),
        on_runtime<JsonBody<RelaySettingsUpdate>>("POST", "/api/config/relay", "update_relay_settings",
                                                   update_relay_settings),
        on_runtime<JsonBody<TranslationLogSettingsUpdate>>("POST", "/api/config/logging", "update_logging_settings",
                                                           update_logging_settings),
        on_desktop<JsonBody<DirectoryPickerRequest>>("POST", "/api/system/pick-directory", "system_pick_directory",
                                                     system_pick_directory),
        on_desktop<JsonBody<CopyTextRequest>>("POST", "/api/system/copy-text", "system_copy_text", system_copy_text),
        plain<JsonBody<OpenUrlRequest>>("POST", "/api/system/open-url", "system_open_url", system_open_url),
        plain<NoInput>("POST", "/api/auth/supabase/start", "start_supabase_sign_in", start_supabase_sign_in),
        plain<SignInStatusInput>("GET", "/api/auth/supabase/status", "supabase_sign_in_status",
                                 supabase_sign_in_status),
        plain<QueryMapInput>("GET", "/auth/callback", "supabase_auth_callback", supabase_auth_callback),
        on_runtime<JsonBody<CaptionSettingsUpdate>>("POST", "/api/captions/settings", "update_caption_settings",
                                                     update_caption_settings),
        on_runtime<JsonBody<CondenseSettingsUpdate>>("POST", "/api/captions/condense", "update_condense_settings",
                                                     update_condense_settings),
        on_runtime<QueryMapInput>("GET", "/api/captions/snapshot", "caption_snapshot", caption_snapshot),
        on_runtime<NoInput>("POST", "/api/captions/clear", "clear_captions", clear_captions),
        on_runtime<JsonBody<TestCaptionRequest>>("POST", "/api/captions/test", "test_caption", test_caption),
        on_runtime<NoInput>("GET", "/api/languages/options", "language_options", language_options),
        on_runtime<JsonBody<LanguageRequest>>("POST", "/api/languages", "set_languages", set_languages),
        plain<QueryMapInput>("GET", "/desktop-overlay", "desktop_overlay_page", desktop_overlay_page_route),
        on_desktop<NoInput>("GET", "/api/native-overlay/status", "native_overlay_status", native_overlay_status),
        on_desktop<NoInput>("GET", "/api/native-overlay/screens", "native_overlay_screens", native_overlay_screens),
        on_desktop<JsonBody<NativeOverlayStartRequest>>("POST", "/api/native-overlay/start", "start_native_overlay",
                                                        start_native_overlay),
        on_desktop<NoInput>("POST", "/api/native-overlay/stop", "stop_native_overlay", stop_native_overlay),
        websocket("/ws/captions", "captions_websocket"),
    };
}

}  // namespace

// Built on the first call, which the language makes safe between threads. Bound handlers keep
// references to its rows, and the wrapped coroutines read their captured function pointer from the
// row's closure, so the table has to stay in static storage.
const std::vector<ApiRoute>& route_table() {
    static const std::vector<ApiRoute> table = build_table();
    return table;
}

std::vector<Route> bind_routes(ServerState state, ServerServices services) {
    // One block shared by the handlers. `RequestContext` holds only references into it, so each
    // handler's shared pointer is what keeps those references valid.
    struct Bound {
        ServerState state;
        ServerServices services;
    };
    // Has to come before `Bound` is made, which copies `services` as it stands then. Without a
    // pool both pointers stay as the caller passed them, null by default.
    if (services.blocking) {
        // Three file routes with 2 threads each and the device listing with 2 can together hold at
        // most 3 * 2 + 2 = 8 threads of the pool.
        services.file_reads = std::make_shared<const FileRouteShares>(*services.blocking);
        services.audio_devices = std::make_shared<const PoolShare>(*services.blocking, audio_device_share);
    }
    const auto bound = std::make_shared<const Bound>(Bound{std::move(state), services});
    std::vector<Route> routes;
    for (const ApiRoute& row : route_table()) {
        RouteHandler handler;
        // The WebSocket row has no handler. Wrapping it anyway would give a handler that looks set
        // but throws `std::bad_function_call` when called.
        if (row.handler) {
            // `row` refers to the table's element, so it stays valid after the loop. The request
            // is passed on by reference too: the caller must keep it alive until the returned
            // awaitable has finished.
            handler = [bound, &row](const ServerRequest& request) {
                return row.handler(RequestContext{bound->state, bound->services, row.handler_name, request});
            };
        }
        routes.push_back(Route{row.method, row.path, row.handler_name, row.input, std::move(handler)});
    }
    return routes;
}

}  // namespace halyard
