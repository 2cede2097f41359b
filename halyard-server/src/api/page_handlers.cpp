/*
 * Answers the page routes: the pages read from the project folder each run through their own
 * member of file_reads, while the redirect and overlay page are built in the coroutine itself.
 */
#include "api/page_handlers.hpp"

#include "pages/pages.hpp"

namespace halyard::routes {

Awaitable root_redirect_route(const RequestContext&) { co_return root_redirect(); }

Awaitable operator_page_route(const RequestContext& cx) {
    // The root is copied into the closure, so the read holds no reference to cx.
    auto read = [root = cx.state.project_root] { return operator_page(root); };
    ServerResponse r = co_await cx.services.file_reads->operator_page.run(std::move(read));
    co_return r;
}

Awaitable captions_page_route(const RequestContext& cx) {
    auto read = [root = cx.state.project_root] { return captions_page(root); };
    ServerResponse r = co_await cx.services.file_reads->captions_page.run(std::move(read));
    co_return r;
}

Awaitable desktop_overlay_page_route(const RequestContext&, QueryMap query) { co_return desktop_overlay_page(query); }

}  // namespace halyard::routes
