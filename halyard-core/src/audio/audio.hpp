#pragma once
// Audio input: a capture turns an input device into a queue of 16-bit mono chunks at the
// configured rate, each with a level value; the device list feeds the operator's picker.
//
// Threads of one capture: the starter (blocked in `AudioCapture::start` until the capture
// thread reports), the capture thread (opens, holds and closes the stream), and the audio
// layer's callback thread, which converts each buffer and offers the chunks to the bounded
// queue without ever waiting.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/channel.hpp"
#include "audio/audio_backend.hpp"
#include "audio/audio_convert.hpp"
#include "audio/live_gain.hpp"
#include "base/error.hpp"
#include "base/json_util.hpp"
#include "config/config.hpp"

namespace halyard {

// The live microphone gain in dB, shared with the session runtime; read without a lock.
// None: the configured gain stays in force.
using LiveGainCell = std::optional<LiveGain>;

inline constexpr std::size_t audio_chunk_queue_capacity = 64;

// Samples (at the target rate) of the chunks that found the queue full and were dropped:
// counted by the callback thread, read by whoever holds the capture.
using DroppedSampleCount = std::shared_ptr<std::atomic<std::uint64_t>>;

// The data callback of one stream: owns the conversion state behind its own lock, the
// sending end of the chunk queue and the live gain cell. Never throws.
class AudioInputHandler {
public:
    AudioInputHandler(CaptureState state, BoundedSender<AudioChunk> chunks, LiveGainCell live_gain_db,
                      DroppedSampleCount dropped = {});

    void on_input_f32(std::span<const float> buffer) noexcept;
    void on_input_i16(std::span<const std::int16_t> buffer) noexcept;
    void on_input_u16(std::span<const std::uint16_t> buffer) noexcept;
    void operator()(InputBuffer buffer) noexcept;

    // A copy of the state (for inspection).
    CaptureState state() const;
    // True once a conversion failed; every later buffer is dropped.
    bool broken() const;

private:
    template <class Process>
    void handle(Process&& process) noexcept;

    mutable std::mutex mutex_;
    CaptureState state_;
    bool broken_ = false;
    BoundedSender<AudioChunk> chunks_;
    LiveGainCell live_gain_db_;
    DroppedSampleCount dropped_;
};

// One digit run with an optional leading "+", fitting in 64 bits; nothing else.
std::optional<std::uint64_t> parse_device_index(std::string_view id);

struct ChosenInputDevice {
    AudioDeviceHandle handle = 0;
    std::string name;  // "Unknown input" when it cannot be read
};
// Device choice: explicit id (index or name part), then preferred name part, then the
// host's default input device, then the first device.
Result<ChosenInputDevice> choose_input_device(AudioBackend& backend, const AudioConfig& config,
                                              const std::optional<std::string>& device_id);

struct ChosenStreamFormat {
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
};
// Format choice: the first fitting range of F32, then I16, then U16; otherwise the device's
// default input configuration.
Result<ChosenStreamFormat> choose_stream_format(AudioBackend& backend, AudioDeviceHandle device,
                                                const std::string& device_name, const AudioConfig& config);

struct OpenedInputStream {
    std::unique_ptr<AudioInputStream> stream;
    std::string device_name;
    std::uint32_t input_sample_rate = 0;
    std::uint32_t target_sample_rate = 0;
};
// Chooses device and format, builds the stream with the conversion callback and plays it.
Result<OpenedInputStream> open_input_stream(AudioBackend& backend, const AudioConfig& config,
                                            const std::optional<std::string>& device_id,
                                            BoundedSender<AudioChunk> chunks, LiveGainCell live_gain_db,
                                            DroppedSampleCount dropped = {});

// The capture thread's success report.
struct CaptureStarted {
    std::string device_name;
    std::uint32_t input_sample_rate = 0;
    std::uint32_t target_sample_rate = 0;
};

using AudioBackendFactory = std::function<Result<std::shared_ptr<AudioBackend>>()>;

struct CaptureStartOptions {
    std::chrono::milliseconds report_timeout{5000};
    // Called when the wait for the start report has timed out, before the capture thread
    // is told to stop and joined.
    std::function<void()> on_report_timeout;
};

// One running capture. Destroying it stops the capture and waits until the stream is
// closed; the taken receiver then yields the chunks already queued and ends.
class AudioCapture {
public:
    // On the platform's audio layer. Blocks until the capture thread reports (at most 5 s,
    // plus the time the thread needs to end after a failure).
    static Result<AudioCapture> start(const AudioConfig& config, std::optional<std::string> device_id,
                                      LiveGainCell live_gain_db = {});
    static Result<AudioCapture> start(AudioBackendFactory backend, const AudioConfig& config,
                                      std::optional<std::string> device_id, LiveGainCell live_gain_db = {},
                                      CaptureStartOptions options = {});

    AudioCapture(AudioCapture&&) noexcept;
    AudioCapture& operator=(AudioCapture&&) noexcept;
    AudioCapture(const AudioCapture&) = delete;
    AudioCapture& operator=(const AudioCapture&) = delete;
    ~AudioCapture();

    // The chunk queue's receiving end; fails the second time.
    Result<BoundedReceiver<AudioChunk>> take_receiver();

    const std::string& device_name() const { return device_name_; }
    std::uint32_t input_sample_rate() const { return input_sample_rate_; }
    std::uint32_t target_sample_rate() const { return target_sample_rate_; }
    // Samples dropped so far because the queue was full (its reader fell behind).
    std::uint64_t dropped_samples() const { return dropped_ ? dropped_->load() : 0; }

    struct StopSignal;

private:
    AudioCapture() = default;
    void stop() noexcept;

    std::shared_ptr<StopSignal> stop_;
    DroppedSampleCount dropped_;
    std::string device_name_;
    std::optional<BoundedReceiver<AudioChunk>> receiver_;
    std::thread thread_;
    std::uint32_t input_sample_rate_ = 0;
    std::uint32_t target_sample_rate_ = 0;
};

// One entry of the input-device list.
struct AudioInputDevice {
    std::uint64_t id = 0;
    std::string name;
    std::string hostapi;
    std::uint16_t max_input_channels = 0;
    double default_samplerate = 0.0;
    bool is_default_input = false;

    Json to_json() const;
    bool operator==(const AudioInputDevice&) const = default;
};

// The input devices in the layer's order; `id` is the index `AudioCapture::start` accepts.
// Synchronous and possibly slow: run it off the asynchronous workers.
Result<std::vector<AudioInputDevice>> list_input_devices();
Result<std::vector<AudioInputDevice>> list_input_devices(AudioBackend& backend);

}  // namespace halyard
