// The glossary routes over HTTP.

#include "api/glossary_handlers.hpp"

#include <gtest/gtest.h>

#include "testkit/api_test_server.hpp"

namespace halyard {
namespace {

using testing::ApiServer;

// The first request finds no glossary file and must still get a complete, empty answer with the
// configured id and path. The file is then written under the running server, and the next request
// must show it.
TEST(GlossaryEndpoints, LocalGlossaryIsReadAtEveryRequest) {
    AppConfig config = ApiServer::test_config();
    config.deepl.glossary_id = "g-1";
    ApiServer server(config);
    const Json empty = server.get("/api/glossary/local").json();
    EXPECT_EQ(empty["entry_count"], 0);
    EXPECT_EQ(empty["entries"], Json::array());
    EXPECT_EQ(empty["tsv"], "");
    EXPECT_EQ(empty["active_glossary_id"], "g-1");
    EXPECT_EQ(empty["local_path"], (server.root / "config/glossary.tsv").string());

    // A comment line, a blank line, a CRLF ending and spaces around a target are all in the input;
    // only two clean entries may come out.
    const std::string tsv = "# terms\n\nscena\tstage\r\nmikrofon\t microphone \n";
    testing::write_all(server.root / "config/glossary.tsv", tsv);
    const auto r = server.get("/api/glossary/local");
    ASSERT_EQ(r.status, 200);
    const Json g = r.json();
    std::vector<std::string> keys;
    // Comparing the keys as a list also pins their order in the answer, which lookups by name
    // would not notice.
    for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"active_glossary_id", "local_path", "entry_count", "entries", "tsv",
                                              "source_lang", "target_lang", "name"}));
    EXPECT_EQ(g["entry_count"], 2);
    EXPECT_EQ(dump_json(g["entries"]),
              R"([{"source":"scena","target":"stage"},{"source":"mikrofon","target":"microphone"}])");
    // The raw text comes back unchanged, with the comment and the CRLF that the entries leave out.
    EXPECT_EQ(g["tsv"], tsv);
    EXPECT_EQ(g["name"], "Lumora Live PL-EN");
}

// A demo session is started first, so the fixed answers are checked while the runtime is active.
TEST(GlossaryEndpoints, RemoteAndSyncAreFixedAnswers) {
    ApiServer server;
    ASSERT_EQ(server.post("/api/control/start", R"({"mode":"demo"})").status, 200);
    const auto remote = server.get("/api/glossary/remote");
    EXPECT_EQ(remote.status, 200);
    EXPECT_EQ(remote.body, R"({"glossaries":[]})");
    // Even an empty or malformed body gets the 501, so the body must not be parsed before the
    // answer.
    for (const char* body : {"", "{}", "not json"}) {
        SCOPED_TRACE(body);
        HttpRequest sync;
        sync.method = "POST";
        sync.url = "/api/glossary/sync";
        sync.body = std::string(body);
        const auto r = server.send(std::move(sync));
        EXPECT_EQ(r.status, 501);
        EXPECT_EQ(r.body, R"({"detail":"DeepL glossary sync is stage 2"})");
    }
}

}  // namespace
}  // namespace halyard
