// The built headless program on a project it cannot serve: its output tells the failure,
// the whole chain of its causes, the settings files read and not read and the advice that
// fits the cause, its log line the failure and the causes, and it ends with 1.

#include <sys/wait.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "testkit/headless_program.hpp"
#include "testkit/start_failure_cases.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;
using testkit::HeadlessProgram;

TEST(HeadlessStartFailure, OutputTellsTheCausesAndTheAdviceThatFits) {
    for (const auto& c : testkit::start_failure_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path project = fs::canonical(testing::fresh_temp_dir("halyard-start-failure"));
        c.arrange(project);
        boost::asio::io_context ioc;
        std::optional<boost::asio::ip::tcp::acceptor> taken;
        if (c.port_taken) taken.emplace(ioc, boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address("127.0.0.1"), 0});
        std::optional<int> status;
        std::string output;
        {
            HeadlessProgram program({.project = project,
                                     .config_dir = testkit::start_case_config_dir(project),
                                     .port = taken ? taken->local_endpoint().port() : std::uint16_t{0}});
            status = program.wait_for_end();
            output = program.output();
            const auto told = c.told(ServerProgram::headless, project, program.port());
            // The report is the part that begins on a line of its own with the failure.
            const std::size_t report = output.find("\n" + told.summary + "\n");
            ASSERT_NE(report, std::string::npos) << output;
            testkit::expect_in_order(std::string_view(output).substr(report), told.report());
            // The log's line before it tells the failure and its causes.
            const std::string logged = testkit::line_holding(output, testkit::start_failure_log_lead);
            EXPECT_LT(output.find(logged), report) << output;
            testkit::expect_in_order(logged, told.logged());
            for (const auto& text : c.not_told(ServerProgram::headless))
                EXPECT_EQ(output.find(text), std::string::npos) << "told: " << text << "\n" << output;
        }
        ASSERT_TRUE(status) << "the program did not end: " << output;
        ASSERT_TRUE(WIFEXITED(*status)) << output;
        EXPECT_EQ(WEXITSTATUS(*status), 1) << output;
        fs::remove_all(project);
    }
}

}  // namespace
}  // namespace halyard
