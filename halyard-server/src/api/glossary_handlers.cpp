/*
 * Answers the glossary routes. The local one takes the current configuration from the runtime,
 * awaits a load job on the file-read service and writes the result as JSON text; the other two
 * await nothing and return constants.
 */
#include "api/glossary_handlers.hpp"

#include <utility>

#include "config/glossary.hpp"
#include "runtime/runtime.hpp"

namespace halyard::routes {

Awaitable get_local_glossary(SessionRuntime& runtime, const RequestContext& cx) {
    const AppConfig config = co_await runtime.current_config();
    // The captures are copies, so the job does not refer to this coroutine's config.
    auto load = [root = runtime.project_root(), glossary = config.glossary, id = config.deepl.glossary_id] {
        return load_local_glossary(root, glossary, id);
    };
    const GlossaryInfo info = co_await cx.services.file_reads->local_glossary.run(std::move(load));
    std::string body;
    info.write_json(body);
    co_return json_text_response(std::move(body));
}

Awaitable list_remote_glossaries(const RequestContext&) {
    co_return json_response(Json{{"glossaries", Json::array()}});
}

Awaitable sync_glossary(const RequestContext&) {
    co_return error_response(Error("DeepL glossary sync is stage 2"), 501);
}

}  // namespace halyard::routes
