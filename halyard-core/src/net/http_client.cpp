#include "net/http_client.hpp"

#include <curl/curl.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>  // Beast's status table prints to a stream and does not include it
#include <thread>
#include <unordered_map>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <spdlog/spdlog.h>

#include "base/text.hpp"
#include "net/tls_trust.hpp"

namespace asio = boost::asio;

namespace halyard {

// ---- request helpers ----

HttpRequest HttpRequest::post_json(std::string url, std::string json_text) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.headers.push_back({"Content-Type", "application/json"});
    r.body = std::move(json_text);
    return r;
}

HttpRequest HttpRequest::post_multipart(std::string url, std::vector<MultipartPart> parts) {
    HttpRequest r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(parts);
    return r;
}

HttpRequest HttpRequest::get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& h : headers)
        if (ascii_iequals(h.name, name)) return h.value;
    return std::nullopt;
}

std::string_view http_reason_phrase(int status) {
    namespace http = boost::beast::http;
    // Beast's table also names nginx's own codes, which no standard registers.
    if (status == 444 || status == 499 || status == 599) return {};
    const auto known = http::int_to_status(static_cast<unsigned>(status));
    if (known == http::status::unknown) return {};
    const auto phrase = http::obsolete_reason(known);
    return {phrase.data(), phrase.size()};
}

std::string display_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto authority_end = url.find_first_of("/?#", scheme_end + 3);
    std::string out(url);
    if (authority_end == std::string_view::npos) out += '/';
    else if (url[authority_end] != '/') out.insert(authority_end, "/");
    return out;
}

std::string url_without_query(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

namespace {
bool is_error_status(int status) { return status >= 400 && status <= 599; }
}  // namespace

Status HttpResponse::error_for_status() const {
    if (!is_error_status(status)) return {};
    const char* kind = status < 500 ? "client" : "server";
    const auto phrase = http_reason_phrase(status);
    const std::string code = phrase.empty() ? fmt::format("{}", status) : fmt::format("{} {}", status, phrase);
    return fail("HTTP status {} error ({}) for url ({})", kind, code, url);
}

Result<Json> HttpResponse::json(std::string_view sender) const {
    auto parsed = parse_json(body, sender);
    if (!parsed) return fail(std::move(parsed.error()).context("error decoding response body"));
    return std::move(*parsed);
}

Status check_header(const HttpHeader& h) {
    static constexpr std::string_view token_specials = "!#$%&'*+-.^_`|~";
    if (h.name.empty()) return fail("builder error: empty HTTP header name");
    for (unsigned char c : h.name) {
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        token_specials.find(static_cast<char>(c)) != std::string_view::npos;
        if (!ok) return fail("builder error: invalid HTTP header name");
    }
    for (unsigned char c : h.value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return fail("builder error: invalid value for HTTP header {} (control character)", h.name);
    }
    return {};
}

// ---- the transfer engine ----

namespace {

using Completion = asio::any_completion_handler<void(boost::system::error_code, Result<HttpResponse>)>;

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "4 MiB", "512 KiB" or "1000 bytes".
std::string byte_size_text(std::size_t bytes) {
    if (bytes != 0 && bytes % (1u << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    if (bytes != 0 && bytes % (1u << 10) == 0) return fmt::format("{} KiB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

bool valid_request_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    const auto scheme = ascii_lower(std::string(parsed->scheme()));
    if (scheme != "http" && scheme != "https") return false;
    return parsed->has_authority() && !parsed->host().empty();
}

}  // namespace

struct Transfer;

// The awaiting side of one transfer: the completion handler of the waiting coroutine and
// its executor, which counts as work of that coroutine's execution context. Guarded by the
// mutex of that context's AwaitingTransfers.
struct Awaiting {
    std::optional<Completion> handler;
    asio::any_io_executor work;
    std::weak_ptr<Transfer> transfer;
    std::weak_ptr<HttpClient::Impl> client;
};

// Asks the client's transfer thread to give the transfer up; nothing once the client stops
// (its thread then ends every transfer it holds).
void cancel_transfer(const std::weak_ptr<HttpClient::Impl>& client, const std::weak_ptr<Transfer>& transfer);

// The transfers awaited on one execution context, as a service of that context. A transfer
// lives on the client's thread, apart from the coroutine that waits for it; when that
// coroutine's context goes (its destructor or shutdown()) while the transfer still runs,
// the context ends the wait while it still stands: the completion is destroyed there, not
// run, and the transfer cancelled. A transfer that ends later finds nobody to tell, so the
// transfer thread never posts to, or releases work of, a context that is gone.
class AwaitingTransfers final : public asio::execution_context::service {
public:
    static inline asio::execution_context::id id;

    struct State {
        std::mutex mutex;
        std::condition_variable handed_over;
        bool gone = false;
        std::size_t handing_over = 0;  // completions being posted right now
        std::unordered_map<Awaiting*, std::shared_ptr<Awaiting>> waiting;

        // Posts the result to the waiting coroutine, unless its context has ended the
        // wait or it was posted already. The post runs outside the mutex (a strand may
        // destroy a handler on the spot); the context's end waits for it.
        void complete(const std::shared_ptr<Awaiting>& a, boost::system::error_code ec, Result<HttpResponse> r) {
            std::optional<Completion> handler;
            asio::any_io_executor work;
            {
                std::lock_guard lock(mutex);
                if (!a->handler) return;
                handler.emplace(std::move(*a->handler));
                a->handler.reset();
                work = std::move(a->work);
                waiting.erase(a.get());
                ++handing_over;
            }
            struct HandedOver {
                State& s;
                ~HandedOver() {
                    {
                        std::lock_guard lock(s.mutex);
                        --s.handing_over;
                    }
                    s.handed_over.notify_all();
                }
            } handed_over_guard{*this};
            const asio::any_io_executor ex = work;
            // The work goes with the handler: released where it runs, or where the context
            // destroys it unrun, never here.
            asio::post(ex, [h = std::move(*handler), ec, r = std::move(r), work = std::move(work)]() mutable {
                auto slot = h.get_cancellation_slot();
                if (slot.is_connected()) slot.clear();
                std::move(h)(ec, std::move(r));
            });
        }
        bool awaited(const Awaiting& a) {
            std::lock_guard lock(mutex);
            return a.handler.has_value();
        }
    };

    explicit AwaitingTransfers(asio::execution_context& context)
        : asio::execution_context::service(context), state_(std::make_shared<State>()) {}

    static std::shared_ptr<State> of(const asio::any_io_executor& ex) {
        return asio::use_service<AwaitingTransfers>(asio::query(ex, asio::execution::context)).state_;
    }

    // Registers a wait; once the context is going it no longer ends waits, and the
    // transfer completes this one itself.
    static void add(State& s, std::shared_ptr<Awaiting> a) {
        std::lock_guard lock(s.mutex);
        if (s.gone) return;
        Awaiting* key = a.get();
        s.waiting.emplace(key, std::move(a));
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<Awaiting>> ended;
        std::vector<Completion> handlers;
        std::vector<asio::any_io_executor> works;
        {
            std::unique_lock lock(state_->mutex);
            state_->gone = true;
            state_->handed_over.wait(lock, [this] { return state_->handing_over == 0; });
            for (auto& [key, a] : state_->waiting) {
                handlers.push_back(std::move(*a->handler));
                a->handler.reset();
                works.push_back(std::move(a->work));
                ended.push_back(std::move(a));
            }
            state_->waiting.clear();
        }
        for (const auto& a : ended) cancel_transfer(a->client, a->transfer);
        for (auto& h : handlers) {
            auto slot = h.get_cancellation_slot();
            if (slot.is_connected()) slot.clear();
        }
        // The waiting coroutines go here, while their context still stands.
        handlers.clear();
        works.clear();
    }

    std::shared_ptr<State> state_;
};

struct Transfer {
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_mime* mime = nullptr;
    std::string body;  // must outlive the transfer
    std::string url;   // display form
    HttpResponse response;
    char errbuf[CURL_ERROR_SIZE] = {};

    // The size bound; curl thread only once started.
    std::size_t max_bytes = default_max_response_bytes;
    bool expects_body = true;  // false for HEAD, whose Content-Length names no body
    std::size_t head_bytes = 0;
    int status = 0;  // of the last status line read
    bool too_large = false;
    bool body_cut = false;  // an error answer's body, ended at the bound on purpose

    // Set before the transfer reaches the curl thread.
    std::shared_ptr<AwaitingTransfers::State> context;
    std::shared_ptr<Awaiting> awaiting;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (header_list) curl_slist_free_all(header_list);
        if (mime) curl_mime_free(mime);
    }

    // Whether somebody still waits for the result.
    bool awaited() const { return awaiting && context->awaited(*awaiting); }
    // Posts the result to the awaiting coroutine. Curl thread only.
    void complete(boost::system::error_code ec, Result<HttpResponse> r) {
        if (awaiting) context->complete(awaiting, ec, std::move(r));
    }
};

struct HttpClient::Impl {
    HttpClientOptions options;
    CURLM* multi = nullptr;
    std::mutex mutex;
    std::vector<std::shared_ptr<Transfer>> to_add;     // guarded by mutex
    std::vector<std::shared_ptr<Transfer>> to_cancel;  // guarded by mutex
    // Guarded by mutex; once set, nothing wakes the thread and nothing is queued any more.
    bool stopping = false;
    std::thread thread;
    // Set when the client was dropped on this thread: the thread then cleans up itself.
    bool cleanup_on_exit = false;
    std::unordered_map<CURL*, std::shared_ptr<Transfer>> active;  // curl thread only

    // Under the mutex while not stopping: the multi handle stands until the thread is done.
    void wake() { curl_multi_wakeup(multi); }

    void run() {
        try {
            loop();
        } catch (const std::exception& e) {
            spdlog::error("HTTP client thread failed: {}", e.what());
        }
        // Whatever is left ends as aborted; nobody will drive it any more.
        std::vector<std::shared_ptr<Transfer>> left;
        {
            std::lock_guard lock(mutex);
            left = std::move(to_add);
            to_add.clear();
        }
        for (auto& [easy, t] : active) {
            curl_multi_remove_handle(multi, easy);
            left.push_back(t);
        }
        active.clear();
        for (auto& t : left) t->complete(asio::error::operation_aborted, fail("HTTP client shut down"));
        if (cleanup_on_exit) {
            curl_multi_cleanup(multi);
            multi = nullptr;
        }
    }

    void loop() {
        for (;;) {
            std::vector<std::shared_ptr<Transfer>> adds, cancels;
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                adds.swap(to_add);
                cancels.swap(to_cancel);
            }
            for (auto& t : adds) {
                if (!t->awaited()) continue;
                if (curl_multi_add_handle(multi, t->easy) != CURLM_OK) {
                    t->complete({}, std::unexpected(Error("could not start the transfer")
                                                        .context(fmt::format("error sending request for url ({})", t->url))));
                    continue;
                }
                active.emplace(t->easy, t);
            }
            for (auto& t : cancels) {
                auto it = active.find(t->easy);
                if (it != active.end()) {
                    curl_multi_remove_handle(multi, t->easy);
                    active.erase(it);
                }
                t->complete(asio::error::operation_aborted, fail("request cancelled"));
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            int queued = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                CURL* easy = msg->easy_handle;
                const CURLcode code = msg->data.result;
                auto it = active.find(easy);
                if (it == active.end()) continue;
                auto t = it->second;
                active.erase(it);
                curl_multi_remove_handle(multi, easy);
                finish(*t, code);
            }
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }

    static void finish(Transfer& t, CURLcode code) {
        if (t.too_large) {
            t.complete({}, fail("response too large (more than {}) for url ({})", byte_size_text(t.max_bytes),
                                url_without_query(t.url)));  // t.url is in display form
            return;
        }
        // The body of an error answer stopped at the bound: the answer itself is complete
        // enough to be told by its status.
        if (code != CURLE_OK && !(t.body_cut && code == CURLE_WRITE_ERROR)) {
            std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(code));
            t.complete({}, std::unexpected(Error(std::move(detail))
                                               .context(fmt::format("error sending request for url ({})", t.url))));
            return;
        }
        long status = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
        t.response.status = static_cast<int>(status);
        t.response.url = t.url;
        t.complete({}, std::move(t.response));
    }
};

void cancel_transfer(const std::weak_ptr<HttpClient::Impl>& client, const std::weak_ptr<Transfer>& transfer) {
    auto impl = client.lock();
    auto t = transfer.lock();
    if (!impl || !t) return;
    std::lock_guard lock(impl->mutex);
    if (impl->stopping) return;
    impl->to_cancel.push_back(std::move(t));
    impl->wake();
}

namespace {

// Returning less than was handed over makes curl abort the transfer.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t room = t->max_bytes - t->response.body.size();
    if (size * n > room) {
        // An error answer is never refused for its size: it fails by its status, with the
        // first part of its body for the message, and the rest is not read.
        if (is_error_status(t->status)) {
            t->response.body.append(data, room);
            t->body_cut = true;
        } else {
            t->too_large = true;
        }
        return 0;
    }
    t->response.body.append(data, size * n);
    return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    t->head_bytes += size * n;
    if (t->head_bytes > t->max_bytes) {
        t->too_large = true;
        return 0;
    }
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line (an interim 1xx answer came before): start over.
        t->response.headers.clear();
        t->response.reason.clear();
        t->status = 0;
        const auto sp1 = line.find(' ');
        if (sp1 != std::string_view::npos) {
            const std::string_view code = line.substr(sp1 + 1, 3);
            std::from_chars(code.data(), code.data() + code.size(), t->status);
            const auto sp2 = line.find(' ', sp1 + 1);
            if (sp2 != std::string_view::npos) t->response.reason = std::string(line.substr(sp2 + 1));
        }
        return size * n;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * n;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    if (t->expects_body && !is_error_status(t->status) && ascii_iequals(line.substr(0, colon), "Content-Length")) {
        // A body announced too long is refused before any of it is read (an error answer's
        // is cut instead, see on_body).
        std::uint64_t length = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
        const bool overflow = ec == std::errc::result_out_of_range;
        if ((ec == std::errc{} && end == value.data() + value.size() && length > t->max_bytes) || overflow) {
            t->too_large = true;
            return 0;
        }
    }
    t->response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
    return size * n;
}

// Every TLS connection gets the program's one set of trust roots.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
    load_trust_roots(static_cast<SSL_CTX*>(ssl_ctx));
    return CURLE_OK;
}

// Builds the easy handle for a checked request.
Result<std::shared_ptr<Transfer>> prepare(HttpRequest& req, const HttpClientOptions& opts) {
    auto t = std::make_shared<Transfer>();
    t->url = display_url(req.url);
    t->easy = curl_easy_init();
    if (!t->easy) return fail("builder error");
    CURL* e = t->easy;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    // A transfer given up during its name lookup (cancelled, or its client or its waiting
    // side gone) is removed at once rather than after the lookup has run its course.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    // A configured proxy is used, but never for the loopback services.
    static const std::string no_proxy = [] {
        std::string list = "127.0.0.1,localhost,::1";
        for (const char* var : {"NO_PROXY", "no_proxy"})
            if (const char* v = std::getenv(var); v && *v) return list + "," + v;
        return list;
    }();
    curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    // Not curl's own built-in roots, nor a store shared between connections: the roots
    // come from load_trust_roots, as the WebSocket client's do.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
    t->max_bytes = opts.max_response_bytes;
    t->expects_body = req.method != "HEAD";
    const auto timeout = req.timeout ? req.timeout : opts.timeout;
    if (timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout->count())));

    for (const auto& h : req.headers) {
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // Never wait for a "100 Continue" before sending a body.
    t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

    const std::string method = req.method;
    if (auto* raw = std::get_if<std::string>(&req.body)) {
        t->body = std::move(*raw);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->body.data());
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (auto* parts = std::get_if<std::vector<MultipartPart>>(&req.body)) {
        t->mime = curl_mime_init(e);
        for (const auto& p : *parts) {
            curl_mimepart* part = curl_mime_addpart(t->mime);
            curl_mime_name(part, p.name.c_str());
            curl_mime_data(part, p.data.data(), p.data.size());
            if (p.filename) curl_mime_filename(part, p.filename->c_str());
            if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
        }
        curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return t;
}

bool valid_method(std::string_view m) {
    if (m.empty()) return false;
    for (unsigned char c : m)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

}  // namespace

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_shared<Impl>()) {
    global_init();
    impl_->options = std::move(options);
    impl_->multi = curl_multi_init();
    // The thread shares the state: when the client is dropped on that thread, it detaches
    // and finishes with the state still there.
    impl_->thread = std::thread([impl = impl_] { impl->run(); });
}

std::shared_ptr<HttpClient> HttpClient::create(HttpClientOptions options) {
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(options)));
}

HttpClient::~HttpClient() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        impl_->wake();
    }
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
        // The last owner went away inside a completion on the transfer thread itself (a
        // coroutine frame that held the client): that thread cannot join itself, so it
        // leaves its loop on its own and cleans up behind it.
        impl_->cleanup_on_exit = true;
        impl_->thread.detach();
        return;
    }
    impl_->thread.join();
    curl_multi_cleanup(impl_->multi);
    impl_->multi = nullptr;
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
    if (!valid_request_url(request.url) || !valid_method(request.method)) co_return fail("builder error");
    for (const auto& h : request.headers)
        if (auto ok = check_header(h); !ok) co_return std::unexpected(ok.error());
    auto prepared = prepare(request, impl_->options);
    if (!prepared) co_return std::unexpected(prepared.error());
    std::shared_ptr<Transfer> transfer = std::move(*prepared);
    std::weak_ptr<Impl> weak_impl = impl_;

    auto init = [transfer, weak_impl](auto handler) {
        auto impl = weak_impl.lock();
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        if (!impl) {
            asio::post(ex, [h = std::move(handler)]() mutable {
                std::move(h)(asio::error::operation_aborted, fail("HTTP client shut down"));
            });
            return;
        }
        auto awaiting = std::make_shared<Awaiting>();
        awaiting->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        awaiting->handler.emplace(std::move(handler));
        awaiting->transfer = transfer;
        awaiting->client = impl;
        auto slot = awaiting->handler->get_cancellation_slot();
        if (slot.is_connected()) {
            std::weak_ptr<Transfer> weak_t = transfer;
            slot.assign([weak_impl, weak_t](asio::cancellation_type type) {
                if (type != asio::cancellation_type::none) cancel_transfer(weak_impl, weak_t);
            });
        }
        transfer->context = AwaitingTransfers::of(ex);
        transfer->awaiting = awaiting;
        AwaitingTransfers::add(*transfer->context, std::move(awaiting));
        {
            std::lock_guard lock(impl->mutex);
            if (!impl->stopping) {
                impl->to_add.push_back(transfer);
                impl->wake();
                return;
            }
        }
        transfer->complete(asio::error::operation_aborted, fail("HTTP client shut down"));
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(boost::system::error_code, Result<HttpResponse>)>(
        init, asio::use_awaitable);
}

}  // namespace halyard
