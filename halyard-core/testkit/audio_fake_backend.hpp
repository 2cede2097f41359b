#pragma once
// A scripted audio layer for tests: devices with names, supported ranges and default
// configurations (each of which may fail), scripted build and play failures, builds held
// until the test lets them go (a device slow to open), and a way for the test to deliver
// buffers and stream errors through the callbacks of the open stream.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_backend.hpp"

namespace halyard::testing {

struct FakeDevice {
    std::optional<std::string> name;  // nullopt: reading the name fails
    Result<std::vector<SupportedInputRange>> ranges = std::vector<SupportedInputRange>{};
    Result<InputConfig> default_config = fail("no default config");
    bool listed = true;  // part of the input-device list
};

inline FakeDevice fake_device(std::string name, std::vector<SupportedInputRange> ranges,
                              std::optional<InputConfig> default_config = std::nullopt) {
    FakeDevice d;
    d.name = std::move(name);
    d.ranges = std::move(ranges);
    if (default_config) d.default_config = *default_config;
    return d;
}

struct BuiltStream {
    AudioDeviceHandle device = 0;
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
    std::chrono::milliseconds timeout{0};
};

class FakeAudioBackend : public AudioBackend {
public:
    std::vector<FakeDevice> devices;
    std::optional<std::string> list_error;
    std::optional<AudioDeviceHandle> default_device;
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    // Runs inside build_input_stream before it builds (without the fake's lock held).
    std::function<void()> on_build;

    std::string host_name() override { return "Fake"; }

    Result<std::vector<AudioDeviceHandle>> input_devices() override {
        if (list_error) return fail(*list_error);
        std::vector<AudioDeviceHandle> out;
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].listed) out.push_back(i);
        return out;
    }
    std::optional<AudioDeviceHandle> default_input_device() override { return default_device; }
    Result<std::string> device_name(AudioDeviceHandle d) override {
        if (d >= devices.size() || !devices[d].name) return fail("device name unavailable");
        return *devices[d].name;
    }
    Result<std::vector<SupportedInputRange>> supported_input_ranges(AudioDeviceHandle d) override {
        if (d >= devices.size()) return fail("no such device");
        return devices[d].ranges;
    }
    Result<InputConfig> default_input_config(AudioDeviceHandle d) override {
        if (d >= devices.size()) return fail("no such device");
        return devices[d].default_config;
    }

    Result<std::unique_ptr<AudioInputStream>> build_input_stream(AudioDeviceHandle device, const StreamConfig& config,
                                                                 SampleFormat format, InputDataCallback on_data,
                                                                 StreamErrorCallback on_error,
                                                                 std::chrono::milliseconds timeout) override {
        if (on_build) on_build();
        std::unique_lock lock(core_->mutex);
        ++core_->builds_waiting;
        core_->changed.notify_all();
        core_->changed.wait(lock, [&] { return !core_->hold_builds; });
        --core_->builds_waiting;
        core_->built.push_back(BuiltStream{device, config, format, timeout});
        if (build_error) return fail(*build_error);
        core_->on_data = std::move(on_data);
        core_->on_error = std::move(on_error);
        core_->open = true;
        return std::unique_ptr<AudioInputStream>(new Stream(core_, play_error));
    }

    // Calls the open stream's data callback; false when no stream is open.
    bool deliver(InputBuffer buffer) {
        std::lock_guard lock(core_->mutex);
        if (!core_->open || !core_->playing) return false;
        core_->on_data(buffer);
        return true;
    }
    bool report_stream_error(const std::string& text) {
        std::lock_guard lock(core_->mutex);
        if (!core_->open) return false;
        core_->on_error(text);
        return true;
    }
    std::vector<BuiltStream> built() const {
        std::lock_guard lock(core_->mutex);
        return core_->built;
    }
    bool stream_open() const {
        std::lock_guard lock(core_->mutex);
        return core_->open;
    }
    int closed_count() const {
        std::lock_guard lock(core_->mutex);
        return core_->closed;
    }
    // From hold_builds() to release_builds(), every build waits before it builds. The
    // capture's start gives up on a build that waits beyond its report time (5 s).
    void hold_builds() {
        std::lock_guard lock(core_->mutex);
        core_->hold_builds = true;
    }
    void release_builds() {
        {
            std::lock_guard lock(core_->mutex);
            core_->hold_builds = false;
        }
        core_->changed.notify_all();
    }
    // Blocks until a build waits under hold_builds(); false after `bound`.
    [[nodiscard]] bool wait_until_build_held(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(core_->mutex);
        return core_->changed.wait_for(lock, bound, [&] { return core_->builds_waiting > 0; });
    }
    // Blocks until `count` streams have closed in all; false after `bound`.
    [[nodiscard]] bool wait_until_closed(int count, std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(core_->mutex);
        return core_->changed.wait_for(lock, bound, [&] { return core_->closed >= count; });
    }
    // Blocks until a stream is playing; false after `bound`, so that a capture that never
    // starts fails its test instead of hanging it.
    [[nodiscard]] bool wait_until_playing(std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(core_->mutex);
        return core_->changed.wait_for(lock, bound, [&] { return core_->open && core_->playing; });
    }
    // The same, or until more than `closed_before` streams have closed: a task that fails
    // at once may open and close its capture before the test thread looks.
    [[nodiscard]] bool wait_until_playing_or_closed(int closed_before,
                                                    std::chrono::milliseconds bound = std::chrono::seconds(30)) {
        std::unique_lock lock(core_->mutex);
        return core_->changed.wait_for(
            lock, bound, [&] { return (core_->open && core_->playing) || core_->closed > closed_before; });
    }

private:
    struct Core {
        mutable std::mutex mutex;
        std::condition_variable changed;
        InputDataCallback on_data;
        StreamErrorCallback on_error;
        bool open = false;
        bool playing = false;
        int closed = 0;
        bool hold_builds = false;
        int builds_waiting = 0;
        std::vector<BuiltStream> built;
    };
    class Stream : public AudioInputStream {
    public:
        Stream(std::shared_ptr<Core> core, std::optional<std::string> play_error)
            : core_(std::move(core)), play_error_(std::move(play_error)) {}
        ~Stream() override {
            InputDataCallback data;
            StreamErrorCallback err;
            {
                std::lock_guard lock(core_->mutex);
                data = std::move(core_->on_data);
                err = std::move(core_->on_error);
                core_->on_data = nullptr;
                core_->on_error = nullptr;
                core_->open = false;
                core_->playing = false;
                ++core_->closed;
            }
            core_->changed.notify_all();
        }
        Status play() override {
            if (play_error_) return fail(*play_error_);
            {
                std::lock_guard lock(core_->mutex);
                core_->playing = true;
            }
            core_->changed.notify_all();
            return {};
        }

    private:
        std::shared_ptr<Core> core_;
        std::optional<std::string> play_error_;
    };
    std::shared_ptr<Core> core_ = std::make_shared<Core>();
};

}  // namespace halyard::testing
