#include "api/routes.hpp"

#include <type_traits>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "api/desktop_integration.hpp"
#include "api/request_records.hpp"
#include "base/text.hpp"
#include "pages/pages.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

namespace asio = boost::asio;

namespace {

using Awaitable = asio::awaitable<ServerResponse>;

// Runs a blocking call on the blocking pool and resumes the caller on its own executor
// once it is done, so the connection threads stay free meanwhile.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(const RequestContext& cx, F f) {
    using R = std::invoke_result_t<F&>;
    // Named, not a temporary: g++ 12 mishandles temporaries with destructors that live
    // across a suspension inside one full-expression.
    auto call = [&f]() -> asio::awaitable<R> { co_return f(); };
    R result = co_await asio::co_spawn(*cx.services.blocking, std::move(call), asio::use_awaitable);
    co_return result;
}

// --- Route kinds: each reads the route's input, refusing it before the handler runs ---

Route no_input(std::string_view method, std::string_view path, std::string_view name,
               Awaitable (*fn)(const RequestContext&)) {
    return Route{method, path, name, RouteInput::none,
                 [fn](RequestContext cx) -> Awaitable {
                     ServerResponse r = co_await fn(cx);
                     co_return r;
                 }};
}

template <class R>
Route json_body(std::string_view path, std::string_view name, Awaitable (*fn)(const RequestContext&, R)) {
    return Route{"POST", path, name, RouteInput::json_body, [fn](RequestContext cx) -> Awaitable {
                     auto record = read_json_record<R>(cx.request.body);
                     if (!record) co_return refusal_response(record.error());
                     ServerResponse r = co_await fn(cx, std::move(*record));
                     co_return r;
                 }};
}

Route with_query_map(std::string_view path, std::string_view name, Awaitable (*fn)(const RequestContext&, QueryMap)) {
    return Route{"GET", path, name, RouteInput::query, [fn](RequestContext cx) -> Awaitable {
                     QueryMap query = query_string_map(cx.request.query);
                     ServerResponse r = co_await fn(cx, std::move(query));
                     co_return r;
                 }};
}

Route with_status_query(std::string_view path, std::string_view name,
                        Awaitable (*fn)(const RequestContext&, SignInStatusQuery)) {
    return Route{"GET", path, name, RouteInput::query, [fn](RequestContext cx) -> Awaitable {
                     auto query = read_sign_in_status_query(cx.request.query);
                     if (!query) co_return refusal_response(query.error());
                     ServerResponse r = co_await fn(cx, std::move(*query));
                     co_return r;
                 }};
}

Route websocket(std::string_view path, std::string_view name) {
    return Route{"GET", path, name, RouteInput::websocket, {}};
}

// A handler that this build does not have yet: its input is still read and refused as
// usual, then it answers in the common error form.
ServerResponse not_available(const RequestContext& cx) {
    return error_response(Error(fmt::format("{} is not available in this build", cx.handler_name)));
}
Awaitable not_wired(const RequestContext& cx) { co_return not_available(cx); }
template <class R>
Awaitable not_wired_with(const RequestContext& cx, R) {
    co_return not_available(cx);
}

// --- Pages ------------------------------------------------------------------------------

Awaitable root_redirect_route(const RequestContext&) { co_return root_redirect(); }

Awaitable operator_page_route(const RequestContext& cx) {
    auto read = [&state = cx.state] { return operator_page(state); };
    ServerResponse r = co_await run_blocking(cx, read);
    co_return r;
}

Awaitable captions_page_route(const RequestContext& cx) {
    auto read = [&state = cx.state] { return captions_page(state); };
    ServerResponse r = co_await run_blocking(cx, read);
    co_return r;
}

Awaitable desktop_overlay_page_route(const RequestContext&, QueryMap query) {
    co_return desktop_overlay_page(query);
}

// --- Session control --------------------------------------------------------------------

ServerResponse no_runtime() { return error_response(Error("the session runtime is not available")); }

// The status record is written by its own text writer: its snapshot can be large.
ServerResponse status_response(const StatusResponse& status) {
    return ServerResponse{200, "application/json", status.to_json_text(), {}};
}

Awaitable get_status(const RequestContext& cx) {
    const auto runtime = cx.state.runtime;
    if (!runtime) co_return no_runtime();
    const StatusResponse status = co_await runtime->status();
    co_return status_response(status);
}

Awaitable start_session(const RequestContext& cx, StartRequest request) {
    const auto runtime = cx.state.runtime;
    if (!runtime) co_return no_runtime();
    const Result<StatusResponse> started = co_await runtime->start(std::move(request));
    if (!started) co_return error_response(started.error());
    co_return status_response(*started);
}

Awaitable stop_session(const RequestContext& cx) {
    const auto runtime = cx.state.runtime;
    if (!runtime) co_return no_runtime();
    co_await runtime->stop();
    const StatusResponse status = co_await runtime->status();
    co_return status_response(status);
}

Awaitable set_failover_mode(const RequestContext& cx, FailoverRequest request) {
    const auto runtime = cx.state.runtime;
    if (!runtime) co_return no_runtime();
    const std::string mode = unicode_lower(request.mode);
    if (mode != "auto" && mode != "manual" && mode != "off")
        co_return error_response(Error("failover mode must be one of: auto, manual, off"));
    // Named before they are awaited: g++ 12 destroys temporaries inside a co_await
    // expression twice.
    auto store = [mode](AppConfig& config) { config.translation_mode.failover = mode; };
    co_await runtime->update_config(std::move(store));
    auto announce = [mode](CaptionState& captions) { return captions.set_status(fmt::format("failover {}", mode)); };
    co_await runtime->update_captions(std::move(announce));
    const StatusResponse status = co_await runtime->status();
    co_return status_response(status);
}

// --- Desktop services -------------------------------------------------------------------

DesktopIntegration* desktop_of(const RequestContext& cx) { return cx.state.desktop.get(); }

ServerResponse no_desktop() { return error_response(Error("desktop services are not available")); }

ServerResponse json_or_error(const Result<Json>& r) {
    if (!r) return error_response(r.error());
    return json_response(*r);
}

Json one_key(std::string_view key, Json value) {
    Json j = Json::object();
    j[std::string(key)] = std::move(value);
    return j;
}

Awaitable native_overlay_status(const RequestContext& cx) {
    auto* d = desktop_of(cx);
    if (!d) co_return no_desktop();
    auto call = [d] { return d->overlay_status(); };
    const Json status = co_await run_blocking(cx, call);
    co_return json_response(status);
}

Awaitable native_overlay_screens(const RequestContext& cx) {
    auto* d = desktop_of(cx);
    if (!d) co_return no_desktop();
    auto call = [d] { return d->overlay_screens(); };
    const Json screens = co_await run_blocking(cx, call);
    co_return json_response(screens);
}

Awaitable start_native_overlay(const RequestContext& cx, NativeOverlayStartRequest request) {
    auto* d = desktop_of(cx);
    if (!d) co_return no_desktop();
    auto call = [d, &request] { return d->start_overlays(request); };
    const Result<Json> started = co_await run_blocking(cx, call);
    co_return json_or_error(started);
}

Awaitable stop_native_overlay(const RequestContext& cx) {
    auto* d = desktop_of(cx);
    if (!d) co_return no_desktop();
    auto call = [d] { return d->stop_overlays(); };
    const Result<Json> stopped = co_await run_blocking(cx, call);
    co_return json_or_error(stopped);
}

Awaitable system_pick_directory(const RequestContext& cx, DirectoryPickerRequest request) {
    auto* d = desktop_of(cx);
    if (!d) co_return no_desktop();
    auto call = [d, &request] { return d->pick_directory(request.directory); };
    const auto picked = co_await run_blocking(cx, call);
    if (!picked) co_return error_response(picked.error());
    co_return json_response(one_key("directory", *picked ? Json(**picked) : Json(nullptr)));
}

Awaitable system_copy_text(const RequestContext& cx, CopyTextRequest request) {
    auto* d = desktop_of(cx);
    if (!d) co_return no_desktop();
    auto call = [d, &request] { return d->copy_text(request.text); };
    const auto done = co_await run_blocking(cx, call);
    if (!done) co_return error_response(done.error());
    co_return json_response(one_key("copied", true));
}

Awaitable system_open_url(const RequestContext& cx, OpenUrlRequest request) {
    const std::string url(trim(request.url));
    if (!url.starts_with("https://") && !url.starts_with("http://127.0.0.1:"))
        co_return error_response(Error("unsupported URL for system browser"));
    auto* d = desktop_of(cx);
    if (!d) co_return no_desktop();
    auto call = [d, &url] { return d->open_url(url); };
    const auto done = co_await run_blocking(cx, call);
    if (!done) co_return error_response(done.error());
    co_return json_response(one_key("opened", true));
}

std::vector<Route> build_table() {
    return {
        no_input("GET", "/", "root_redirect", root_redirect_route),
        no_input("GET", "/operator", "operator_page", operator_page_route),
        no_input("GET", "/captions", "captions_page", captions_page_route),
        no_input("GET", "/api/status", "get_status", get_status),
        no_input("GET", "/api/audio/devices", "list_audio_devices", not_wired),
        no_input("GET", "/api/audio/test-files", "list_test_audio_files", not_wired),
        no_input("GET", "/api/glossary/local", "get_local_glossary", not_wired),
        no_input("GET", "/api/glossary/remote", "list_remote_glossaries", not_wired),
        no_input("POST", "/api/glossary/sync", "sync_glossary", not_wired),
        json_body<StartRequest>("/api/control/start", "start_session", start_session),
        no_input("POST", "/api/control/stop", "stop_session", stop_session),
        json_body<FailoverRequest>("/api/control/failover", "set_failover_mode", set_failover_mode),
        json_body<AudioGainRequest>("/api/audio/gain", "set_audio_gain", not_wired_with),
        json_body<AudioMonitorRequest>("/api/audio/monitor", "set_audio_monitor", not_wired_with),
        json_body<RelaySettingsUpdate>("/api/config/relay", "update_relay_settings", not_wired_with),
        json_body<TranslationLogSettingsUpdate>("/api/config/logging", "update_logging_settings", not_wired_with),
        json_body<DirectoryPickerRequest>("/api/system/pick-directory", "system_pick_directory", system_pick_directory),
        json_body<CopyTextRequest>("/api/system/copy-text", "system_copy_text", system_copy_text),
        json_body<OpenUrlRequest>("/api/system/open-url", "system_open_url", system_open_url),
        no_input("POST", "/api/auth/supabase/start", "start_supabase_sign_in", not_wired),
        with_status_query("/api/auth/supabase/status", "supabase_sign_in_status", not_wired_with),
        with_query_map("/auth/callback", "supabase_auth_callback", not_wired_with),
        json_body<CaptionSettingsUpdate>("/api/captions/settings", "update_caption_settings", not_wired_with),
        json_body<CondenseSettingsUpdate>("/api/captions/condense", "update_condense_settings", not_wired_with),
        with_query_map("/api/captions/snapshot", "caption_snapshot", not_wired_with),
        no_input("POST", "/api/captions/clear", "clear_captions", not_wired),
        json_body<TestCaptionRequest>("/api/captions/test", "test_caption", not_wired_with),
        no_input("GET", "/api/languages/options", "language_options", not_wired),
        json_body<LanguageRequest>("/api/languages", "set_languages", not_wired_with),
        with_query_map("/desktop-overlay", "desktop_overlay_page", desktop_overlay_page_route),
        no_input("GET", "/api/native-overlay/status", "native_overlay_status", native_overlay_status),
        no_input("GET", "/api/native-overlay/screens", "native_overlay_screens", native_overlay_screens),
        json_body<NativeOverlayStartRequest>("/api/native-overlay/start", "start_native_overlay", start_native_overlay),
        no_input("POST", "/api/native-overlay/stop", "stop_native_overlay", stop_native_overlay),
        websocket("/ws/captions", "captions_websocket"),
    };
}

}  // namespace

const std::vector<Route>& route_table() {
    static const std::vector<Route> table = build_table();
    return table;
}

}  // namespace halyard
