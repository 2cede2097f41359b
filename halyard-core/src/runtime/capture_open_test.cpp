// Every task that opens the microphone, against the fake audio layer on a runtime with one
// I/O thread: what the others do while an open is slow, how a failed open reaches the
// operator, and that a stop or an abort during a slow open leaves no capture open.

#include "runtime/capture_open.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "runtime/level_monitor.hpp"
#include "runtime/runtime.hpp"
#include "runtime/voice_task.hpp"
#include "runtime/whisper_tasks.hpp"
#include "testkit/audio_fake_backend.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::FakeAudioBackend;
using testing::fake_device;

using CallerTask = asio::awaitable<void> (*)(std::shared_ptr<SessionRuntime>, StopReceiver, AudioBackendFactory);

struct Caller {
    const char* name;
    const char* capturing;  // the operator status once the capture is open; null: none
    CallerTask run;
};

const Caller callers[] = {
    {"deepl_voice_mic", "streaming microphone Desk Mic (16000 Hz -> 16000 Hz)",
     [](std::shared_ptr<SessionRuntime> runtime, StopReceiver stop, AudioBackendFactory backend) {
         return run_deepl_voice(std::move(runtime), std::nullopt, std::move(stop), VoiceTaskOptions{std::move(backend)});
     }},
    {"local_whisper_mic", "local whisper microphone Desk Mic (16000 Hz -> 16000 Hz)",
     [](std::shared_ptr<SessionRuntime> runtime, StopReceiver stop, AudioBackendFactory backend) {
         return run_whisper_microphone(std::move(runtime), std::nullopt, WhisperRoad::local_whisper, std::move(stop),
                                       std::move(backend));
     }},
    {"audio_monitor_mic", "monitoring microphone Desk Mic (16000 Hz -> 16000 Hz)",
     [](std::shared_ptr<SessionRuntime> runtime, StopReceiver stop, AudioBackendFactory backend) {
         return run_audio_monitor(std::move(runtime), std::nullopt, std::move(stop), std::move(backend));
     }},
    {"level monitor", nullptr,
     [](std::shared_ptr<SessionRuntime> runtime, StopReceiver stop, AudioBackendFactory backend) {
         return run_level_monitor(std::move(runtime), std::nullopt, std::move(stop), std::move(backend));
     }},
};

class CaptureOpenTest : public ::testing::Test {
protected:
    CaptureOpenTest() {
        config.audio.preferred_device_name_contains.clear();
        config.deepl.auth_key.clear();  // the voice task's session then ends by itself, reaching nobody
    }
    ~CaptureOpenTest() override {
        // A build still held would keep the runtime's blocking pool from ever joining.
        if (backend) backend->release_builds();
        rt.shutdown();
        runtime.reset();
        std::filesystem::remove_all(root);
    }

    // A new audio layer with one device and a new runtime over it, for each case.
    void fresh() {
        if (backend) backend->release_builds();
        backend = std::make_shared<FakeAudioBackend>();
        backend->devices.push_back(fake_device("Desk Mic", {SupportedInputRange{1, 8000, 48000, SampleFormat::F32}}));
        runtime = SessionRuntime::with_config(root, config, rt.executor());
    }
    AudioBackendFactory factory() const {
        return [b = backend]() -> Result<std::shared_ptr<AudioBackend>> { return std::shared_ptr<AudioBackend>(b); };
    }
    TaskHandle spawn(const Caller& caller, StopReceiver stop) {
        return rt.spawn(caller.run(runtime, std::move(stop), factory()));
    }
    // The caller's task on a new runtime, with its device slow to open: the open is under
    // way once wait_until_build_held() says so.
    TaskHandle spawn_opening(const Caller& caller, StopReceiver stop) {
        fresh();
        before = snapshot();
        backend->hold_builds();
        return spawn(caller, std::move(stop));
    }
    // Nothing of the open reached the operator, and its capture is closed.
    void expect_unannounced_and_closed() {
        EXPECT_TRUE(backend->wait_until_closed(1));
        EXPECT_FALSE(backend->stream_open());
        const CaptionSnapshot s = snapshot();
        EXPECT_EQ(s.operator_status, before.operator_status);
        EXPECT_TRUE(s.errors.empty());
    }
    CaptionSnapshot snapshot() { return rt.block_on(runtime->caption_snapshot()); }

    // Polled from this thread, so that it works while the I/O thread is held; the limit
    // only bounds a broken run.
    static bool wait_until_finished(const TaskHandle& task) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (!task.is_finished()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    AsyncRuntime rt{1};
    std::filesystem::path root = testing::fresh_temp_dir("halyard-capture-open");
    AppConfig config;
    std::shared_ptr<FakeAudioBackend> backend;
    std::shared_ptr<SessionRuntime> runtime;
    CaptionSnapshot before;
};

// An open waits up to 5 s for the capture thread's report: on the one I/O thread that
// would hold up every other task (on a 2-core machine, half of the server).
TEST_F(CaptureOpenTest, OtherTasksRunWhileACaptureOpens) {
    for (const Caller& caller : callers) {
        SCOPED_TRACE(caller.name);
        auto [stop_tx, stop_rx] = oneshot();
        TaskHandle task = spawn_opening(caller, stop_rx);
        ASSERT_TRUE(backend->wait_until_build_held());
        auto ran = std::make_shared<std::promise<void>>();
        asio::post(rt.executor(), [ran] { ran->set_value(); });
        const bool ran_meanwhile = ran->get_future().wait_for(30s) == std::future_status::ready;
        backend->release_builds();
        EXPECT_TRUE(ran_meanwhile);
        stop_tx.send();
        EXPECT_TRUE(wait_until_finished(task));
        EXPECT_FALSE(backend->stream_open());
    }
}

TEST_F(CaptureOpenTest, AFailedOpenIsReportedAndEndsTheTask) {
    struct Failure {
        const char* name;
        std::function<void(FakeAudioBackend&)> script;
        const char* message;
    };
    const Failure failures[] = {
        {"no device", [](FakeAudioBackend& b) { b.devices.clear(); }, "no audio input devices found"},
        {"stream refused", [](FakeAudioBackend& b) { b.build_error = "device busy"; }, "device busy"},
    };
    for (const Caller& caller : callers) {
        for (const Failure& failure : failures) {
            SCOPED_TRACE(std::string(caller.name) + ", " + failure.name);
            fresh();
            failure.script(*backend);
            const std::string public_status = snapshot().public_status;
            auto [stop_tx, stop_rx] = oneshot();
            TaskHandle task = spawn(caller, stop_rx);
            ASSERT_TRUE(wait_until_finished(task));
            const CaptionSnapshot s = snapshot();
            EXPECT_EQ(s.errors, std::vector<std::string>{failure.message});
            EXPECT_EQ(s.operator_status, "error");
            EXPECT_EQ(s.public_status, public_status);
            EXPECT_FALSE(backend->stream_open());
        }
    }
}

// The stop came while the device was still opening: the capture that then opens is closed
// again, and the task announces nothing.
TEST_F(CaptureOpenTest, AStopDuringASlowOpenClosesTheCaptureUnannounced) {
    for (const Caller& caller : callers) {
        SCOPED_TRACE(caller.name);
        auto [stop_tx, stop_rx] = oneshot();
        TaskHandle task = spawn_opening(caller, stop_rx);
        ASSERT_TRUE(backend->wait_until_build_held());
        stop_tx.send();
        backend->release_builds();
        ASSERT_TRUE(wait_until_finished(task));
        EXPECT_EQ(backend->built().size(), 1u);
        expect_unannounced_and_closed();
    }
}

// The task is gone (aborted, as a stop does after 2 s) before its device opens: the
// capture that opens afterwards is closed all the same.
TEST_F(CaptureOpenTest, AnAbortDuringASlowOpenEndsTheTaskAndTheCaptureIsClosedLater) {
    for (const Caller& caller : callers) {
        SCOPED_TRACE(caller.name);
        auto [stop_tx, stop_rx] = oneshot();
        TaskHandle task = spawn_opening(caller, stop_rx);
        ASSERT_TRUE(backend->wait_until_build_held());
        task.abort();
        const bool ended_during_open = wait_until_finished(task);
        backend->release_builds();
        EXPECT_TRUE(ended_during_open);
        ASSERT_TRUE(wait_until_finished(task));
        expect_unannounced_and_closed();
    }
}

}  // namespace
}  // namespace halyard
