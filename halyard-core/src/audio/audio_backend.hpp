#pragma once
// The audio layer as the capture code sees it: one host with its input devices, the input
// configurations each device supports, and input streams that call back with interleaved
// samples. `default_audio_backend()` is the platform's implementation (PortAudio); tests
// use a scripted one.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace halyard {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ..., "F64".
std::string_view sample_format_name(SampleFormat format);

// One supported input configuration range of a device.
struct SupportedInputRange {
    std::uint16_t channels = 0;
    std::uint32_t min_sample_rate = 0;
    std::uint32_t max_sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const SupportedInputRange&) const = default;
};

// A device's default input configuration.
struct InputConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    SampleFormat format = SampleFormat::F32;
    bool operator==(const InputConfig&) const = default;
};

// What an input stream is opened with; the buffer size is always the layer's default.
struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t sample_rate = 0;
    bool operator==(const StreamConfig&) const = default;
};

// One buffer of interleaved samples in the stream's format.
using InputBuffer =
    std::variant<std::span<const float>, std::span<const std::int16_t>, std::span<const std::uint16_t>>;
// Both run on the layer's own callback thread and must not throw.
using InputDataCallback = std::function<void(InputBuffer)>;
using StreamErrorCallback = std::function<void(const std::string& error)>;

// A built input stream. Destroying it stops its callbacks (no callback runs after the
// destructor returns) and releases the device.
class AudioInputStream {
public:
    virtual ~AudioInputStream() = default;
    virtual Status play() = 0;
};

// The backend's own handle of a device; stable for the life of the backend object.
using AudioDeviceHandle = std::uint64_t;

// All operations may be called from any thread; implementations serialise as they need.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    virtual std::string host_name() = 0;
    // The host's devices that support at least one input configuration, in the layer's order.
    virtual Result<std::vector<AudioDeviceHandle>> input_devices() = 0;
    // May name a device that is not in `input_devices()`.
    virtual std::optional<AudioDeviceHandle> default_input_device() = 0;
    virtual Result<std::string> device_name(AudioDeviceHandle device) = 0;
    virtual Result<std::vector<SupportedInputRange>> supported_input_ranges(AudioDeviceHandle device) = 0;
    virtual Result<InputConfig> default_input_config(AudioDeviceHandle device) = 0;
    // `format` is F32, I16 or U16, and the data callback receives buffers of that type.
    virtual Result<std::unique_ptr<AudioInputStream>> build_input_stream(AudioDeviceHandle device,
                                                                         const StreamConfig& config,
                                                                         SampleFormat format,
                                                                         InputDataCallback on_data,
                                                                         StreamErrorCallback on_error,
                                                                         std::chrono::milliseconds timeout) = 0;
};

// The platform's audio layer (PortAudio: WASAPI on Windows, ALSA on Linux). Every call makes
// a fresh backend object, so a device list taken while no stream is open sees current devices.
Result<std::shared_ptr<AudioBackend>> default_audio_backend();

}  // namespace halyard
