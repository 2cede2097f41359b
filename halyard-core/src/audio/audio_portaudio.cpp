// The audio layer on PortAudio: the WASAPI host on Windows, ALSA elsewhere.
//
// PortAudio has no list of supported input configuration ranges, so one is derived by
// asking `Pa_IsFormatSupported`: for F32 and I16 (PortAudio has no unsigned 16-bit format),
// the channel counts a device takes at a reference rate, then the standard rates for those
// counts, folded into runs of consecutive supported rates. Channel counts are probed from 1
// to 8 plus the device's maximum, which keeps a probe of a 32-channel sound-server device
// short while the first fitting count for any usual minimum stays the same.

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>

#include <portaudio.h>
#include <spdlog/spdlog.h>

#if defined(HALYARD_HAVE_ALSA)
#include <alsa/asoundlib.h>
#endif

#include "audio/audio_backend.hpp"
#include "base/detail/disk_call_hook.hpp"
#include "base/log.hpp"

namespace halyard {

namespace {

// PortAudio is not thread-safe: every call outside the stream callbacks goes through this.
std::mutex& pa_mutex() {
    // A function-local static is built on first use, so no other static initialiser can reach it
    // too early. The mutex is not recursive: a method that holds it may call the private helpers,
    // which expect it held, but not another public method, or the thread would wait for itself.
    static std::mutex m;
    return m;
}

// Must run under the lock that covered the failing call, because the host error it reads is
// PortAudio's global last one and another call could replace it.
std::string pa_error_text(PaError e) {
    std::string text = Pa_GetErrorText(e);
    // The general text for this code only says that the host failed in some way; the cause is in
    // the host's own message, which is added in brackets when there is one.
    if (e == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText && *info->errorText)
            text += fmt::format(" ({})", info->errorText);
    }
    return text;
}

#if defined(HALYARD_HAVE_ALSA)
// ALSA reports every device it cannot open while PortAudio probes; keep that off stderr.
void quiet_alsa_errors(const char* file, int line, const char* function, int err, const char* format, ...) {
    // A longer message is cut to 511 characters; vsnprintf still ends it with a null.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    log_target(log_targets::audio)
        ->debug("alsa {}:{} {}: {} ({})", file ? file : "", line, function ? function : "", text, err);
}
#endif

// Kept in ascending order: derive_ranges finds the place for an extra rate by binary search and
// joins neighbours into runs, and both need sorted rates.
constexpr std::uint32_t standard_rates[] = {8000,  11025, 16000, 22050,  32000,  44100,
                                            48000, 88200, 96000, 176400, 192000};
constexpr int probed_channels = 8;

// Returns 0 for a format without a PortAudio counterpart here, which build_input_stream turns into
// an error before it opens anything.
PaSampleFormat pa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return paFloat32;
        case SampleFormat::I16: return paInt16;
        default: return 0;
    }
}

class PortAudioBackend;

// Passes its own address to PortAudio as callback data, so it must stay at one address from
// opening to closing; build_input_stream therefore makes it on the heap. It also shares ownership
// of the backend, so Pa_Terminate cannot run while a stream is still open.
class PortAudioStream : public AudioInputStream {
public:
    PortAudioStream(std::shared_ptr<PortAudioBackend> owner, int channels, SampleFormat format,
                    InputDataCallback on_data, StreamErrorCallback on_error)
        : owner_(std::move(owner)),
          channels_(channels),
          format_(format),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~PortAudioStream() override {
        // Set before closing, since closing a running stream can make PortAudio call on_finished,
        // and a wanted stop must not be reported as an error.
        closing_.store(true);
        // The handle is null when the stream was never opened. The lock ends with this block,
        // before owner_ is released: if that was the last reference, the backend's destructor
        // takes the same mutex.
        if (stream_) {
            std::lock_guard lock(pa_mutex());
            Pa_CloseStream(stream_);
        }
    }

    Status play() override {
        std::lock_guard lock(pa_mutex());
        if (PaError e = Pa_StartStream(stream_); e != paNoError) return fail(pa_error_text(e));
        return {};
    }

    // Returns a reference so that Pa_OpenStream can write the handle in place and a failed open
    // can reset it.
    PaStream*& handle() { return stream_; }

    // Runs on PortAudio's side without pa_mutex, and hands over samples still interleaved: 256
    // frames of 2 channels become a span of 512 values. The span points into PortAudio's buffer,
    // which is valid only until this function returns.
    static int on_buffer(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                         PaStreamCallbackFlags status, void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        // The caller is C code, which an exception must not cross. If the data callback throws,
        // the rest of this buffer is lost and the stream goes on.
        try {
            if (status & paInputOverflow) self->report("input overflow");
            if (input && frames > 0) {
                const std::size_t n = static_cast<std::size_t>(frames) * static_cast<std::size_t>(self->channels_);
                // Two branches are enough, because pa_format lets only F32 and I16 through to an
                // opened stream.
                if (self->format_ == SampleFormat::F32)
                    self->on_data_(std::span<const float>(static_cast<const float*>(input), n));
                else
                    self->on_data_(std::span<const std::int16_t>(static_cast<const std::int16_t*>(input), n));
            }
        } catch (...) {
        }
        return paContinue;
    }

    // PortAudio calls this when the stream becomes inactive. Unless the destructor has begun,
    // nobody asked for that, so it goes to the error callback.
    static void on_finished(void* user) {
        auto* self = static_cast<PortAudioStream*>(user);
        if (!self->closing_.load()) self->report("input stream stopped");
    }

private:
    // Both callers are entered from C, so an exception from the error callback ends here.
    void report(const std::string& text) noexcept {
        try {
            if (on_error_) on_error_(text);
        } catch (...) {
        }
    }

    std::shared_ptr<PortAudioBackend> owner_;
    PaStream* stream_ = nullptr;
    int channels_;
    SampleFormat format_;
    InputDataCallback on_data_;
    StreamErrorCallback on_error_;
    // Atomic because the destroying thread writes it while a PortAudio thread may read it.
    std::atomic<bool> closing_{false};
};

// Each object stands for one successful Pa_Initialize, undone by its destructor, and works with
// the devices of a single host API. Device handles are PortAudio's global device indexes, not
// positions within that host. Methods take pa_mutex themselves; the private helpers rely on it
// being held.
class PortAudioBackend : public AudioBackend, public std::enable_shared_from_this<PortAudioBackend> {
public:
    static Result<std::shared_ptr<AudioBackend>> create() {
        std::lock_guard lock(pa_mutex());
#if defined(HALYARD_HAVE_ALSA)
        // Installed before Pa_Initialize, which already opens ALSA devices to list them.
        snd_lib_error_set_handler(&quiet_alsa_errors);
#endif
        // Reads the sound system's configuration files: a slow disk holds the lock here.
        detail::before_disk_call(detail::DiskCall::set_up_audio_layer, {});
        if (PaError e = Pa_Initialize(); e != paNoError)
            return fail("could not initialise the audio layer: {}", pa_error_text(e));
#if defined(_WIN32)
        PaHostApiIndex host = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
#else
        PaHostApiIndex host = Pa_HostApiTypeIdToHostApiIndex(paALSA);
#endif
        // The lookup gives a negative error code when PortAudio was built without the wanted host;
        // the default host then takes its place.
        if (host < 0) host = Pa_GetDefaultHostApi();
        if (host < 0) {
            // Initialising succeeded but no backend exists yet to undo it, so it is undone here.
            Pa_Terminate();
            return fail("no audio host available: {}", pa_error_text(host));
        }
        // The constructor is private, which rules out make_shared. From here on the destructor
        // owes the Pa_Terminate.
        auto backend = std::shared_ptr<PortAudioBackend>(new PortAudioBackend());
        backend->host_ = host;
        return std::shared_ptr<AudioBackend>(std::move(backend));
    }

    ~PortAudioBackend() override {
        std::lock_guard lock(pa_mutex());
        Pa_Terminate();
    }

    std::string host_name() override {
        std::lock_guard lock(pa_mutex());
        const PaHostApiInfo* info = Pa_GetHostApiInfo(host_);
        if (!info) return "Unknown";
        switch (info->type) {
            case paWASAPI: return "Wasapi";
            case paALSA: return "Alsa";
            case paCoreAudio: return "CoreAudio";
            default: return info->name ? info->name : "Unknown";
        }
    }

    Result<std::vector<AudioDeviceHandle>> input_devices() override {
        std::lock_guard lock(pa_mutex());
        const PaHostApiInfo* info = Pa_GetHostApiInfo(host_);
        if (!info) return fail("audio host is not available");
        std::vector<AudioDeviceHandle> out;
        // The loop counts positions within the host and turns each into a global device index; a
        // negative result is an error code and is skipped.
        for (int i = 0; i < info->deviceCount; ++i) {
            const PaDeviceIndex dev = Pa_HostApiDeviceIndexToDeviceIndex(host_, i);
            if (dev < 0) continue;
            if (has_input_config(dev)) out.push_back(static_cast<AudioDeviceHandle>(dev));
        }
        return out;
    }

    // The default is not probed, so it can be a device that input_devices leaves out.
    std::optional<AudioDeviceHandle> default_input_device() override {
        std::lock_guard lock(pa_mutex());
        const PaHostApiInfo* info = Pa_GetHostApiInfo(host_);
        if (!info || info->defaultInputDevice == paNoDevice || info->defaultInputDevice < 0) return std::nullopt;
        return static_cast<AudioDeviceHandle>(info->defaultInputDevice);
    }

    Result<std::string> device_name(AudioDeviceHandle device) override {
        std::lock_guard lock(pa_mutex());
        const PaDeviceInfo* info = device_info(device);
        if (!info || !info->name) return fail("device name is not available");
        return std::string(info->name);
    }

    Result<std::vector<SupportedInputRange>> supported_input_ranges(AudioDeviceHandle device) override {
        std::lock_guard lock(pa_mutex());
        // The cache is asked before the device is looked up, so a known device is answered without
        // any new probe. Empty results are kept as well, for as long as the backend lives.
        if (auto it = ranges_.find(device); it != ranges_.end()) return it->second;
        const PaDeviceInfo* info = device_info(device);
        if (!info) return fail("audio device is not available");
        auto ranges = derive_ranges(static_cast<PaDeviceIndex>(device), *info);
        ranges_.emplace(device, ranges);
        return ranges;
    }

    Result<InputConfig> default_input_config(AudioDeviceHandle device) override {
        std::lock_guard lock(pa_mutex());
        const PaDeviceInfo* info = device_info(device);
        if (!info) return fail("audio device is not available");
        if (info->maxInputChannels <= 0) return fail("device has no input channels");
        // PortAudio names a default rate but no default channel count or format: take at most
        // two channels and the first format the device accepts there.
        InputConfig config;
        // A 32-channel device gives 2 here and a mono device gives 1.
        config.channels = static_cast<std::uint16_t>(std::min(info->maxInputChannels, 2));
        config.sample_rate = rate_of(info->defaultSampleRate);
        // F32 stays in place when neither probe succeeds; opening the stream then brings out the
        // actual error.
        config.format = SampleFormat::F32;
        for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16}) {
            if (probe(static_cast<PaDeviceIndex>(device), *info, config.channels, f, info->defaultSampleRate)) {
                config.format = f;
                break;
            }
        }
        return config;
    }

    // The timeout parameter is unnamed and has no effect here. Format and channel count are
    // checked first, before the lock is taken and before the callbacks are moved away.
    Result<std::unique_ptr<AudioInputStream>> build_input_stream(AudioDeviceHandle device, const StreamConfig& config,
                                                                 SampleFormat format, InputDataCallback on_data,
                                                                 StreamErrorCallback on_error,
                                                                 std::chrono::milliseconds) override {
        const PaSampleFormat pa = pa_format(format);
        if (pa == 0) return fail("sample format {} is not available here", sample_format_name(format));
        if (config.channels == 0) return fail("an input stream needs at least one channel");
        auto stream = std::make_unique<PortAudioStream>(shared_from_this(), config.channels, format,
                                                        std::move(on_data), std::move(on_error));
        // Declared after the stream, so on an early return the mutex is released before the stream
        // and its share of the backend are destroyed.
        std::lock_guard lock(pa_mutex());
        const PaDeviceInfo* info = device_info(device);
        if (!info) return fail("audio device is not available");
        PaStreamParameters params{};
        params.device = static_cast<PaDeviceIndex>(device);
        params.channelCount = config.channels;
        params.sampleFormat = pa;
        params.suggestedLatency = info->defaultLowInputLatency;
        params.hostApiSpecificStreamInfo = nullptr;
        // The null output parameters make the stream input only. The frame count is left to
        // PortAudio, so buffers can differ in size from call to call.
        PaError e = Pa_OpenStream(&stream->handle(), &params, nullptr, static_cast<double>(config.sample_rate),
                                  paFramesPerBufferUnspecified, paNoFlag, &PortAudioStream::on_buffer, stream.get());
        if (e != paNoError) {
            // Keeps the destructor from closing a stream that did not open.
            stream->handle() = nullptr;
            return fail(pa_error_text(e));
        }
        // Set between opening and play, because PortAudio accepts this callback only while the
        // stream is stopped.
        Pa_SetStreamFinishedCallback(stream->handle(), &PortAudioStream::on_finished);
        return std::unique_ptr<AudioInputStream>(std::move(stream));
    }

private:
    PortAudioBackend() = default;

    static std::uint32_t rate_of(double r) {
        // Written as a negated comparison so that NaN gives 0 too. Other values are rounded,
        // 44099.6 to 44100, and held at the largest 32-bit number, since converting a larger
        // double would be undefined.
        if (!(r > 0.0)) return 0;
        if (r >= 4294967295.0) return 4294967295u;
        return static_cast<std::uint32_t>(r + 0.5);
    }

    const PaDeviceInfo* device_info(AudioDeviceHandle device) const {
        // Pa_GetDeviceCount is negative on error; raising it to 0 then rejects every handle. The
        // range is checked before the handle is narrowed to PortAudio's int index.
        if (device >= static_cast<AudioDeviceHandle>(std::max(Pa_GetDeviceCount(), 0))) return nullptr;
        const PaDeviceInfo* info = Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device));
        // A device of another host API counts as absent, even though its index is valid.
        if (!info || info->hostApi != host_) return nullptr;
        return info;
    }

    static bool probe(PaDeviceIndex dev, const PaDeviceInfo& info, int channels, SampleFormat f, double rate) {
        PaStreamParameters p{};
        p.device = dev;
        p.channelCount = channels;
        p.sampleFormat = pa_format(f);
        p.suggestedLatency = info.defaultLowInputLatency;
        return Pa_IsFormatSupported(&p, nullptr, rate) == paFormatIsSupported;
    }

    // Quick test for the input-device list: one accepted configuration is enough.
    bool has_input_config(PaDeviceIndex dev) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(dev);
        if (!info || info->maxInputChannels <= 0) return false;
        if (auto it = ranges_.find(static_cast<AudioDeviceHandle>(dev)); it != ranges_.end())
            return !it->second.empty();
        // Tries one and two channels at the device's own rate, at most four probes. Only if all
        // fail does the full derivation run, and its result is cached so that
        // supported_input_ranges need not repeat it.
        for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16})
            for (int c : {1, std::min(info->maxInputChannels, 2)})
                if (probe(dev, *info, c, f, info->defaultSampleRate)) return true;
        auto ranges = derive_ranges(dev, *info);
        const bool any = !ranges.empty();
        ranges_.emplace(static_cast<AudioDeviceHandle>(dev), std::move(ranges));
        return any;
    }

    // The order of the result matters to a caller that takes the first fitting range: F32 comes
    // before I16, then channel counts ascend, then rates.
    static std::vector<SupportedInputRange> derive_ranges(PaDeviceIndex dev, const PaDeviceInfo& info) {
        std::vector<SupportedInputRange> out;
        if (info.maxInputChannels <= 0) return out;
        std::vector<int> counts;
        for (int c = 1; c <= std::min(info.maxInputChannels, probed_channels); ++c) counts.push_back(c);
        // A 32-channel device is probed at 1 to 8 and at 32.
        if (info.maxInputChannels > probed_channels) counts.push_back(info.maxInputChannels);

        std::vector<std::uint32_t> rates(std::begin(standard_rates), std::end(standard_rates));
        // A default rate outside the table is put in at its sorted place: 37800 would go between
        // 32000 and 44100.
        if (const std::uint32_t def = rate_of(info.defaultSampleRate);
            def > 0 && std::find(rates.begin(), rates.end(), def) == rates.end()) {
            rates.insert(std::upper_bound(rates.begin(), rates.end(), def), def);
        }
        // Tried in this order until some channel count is accepted. The later rates serve devices
        // that refuse their own default rate.
        const double references[] = {info.defaultSampleRate, 48000.0, 44100.0, 16000.0};

        for (SampleFormat f : {SampleFormat::F32, SampleFormat::I16}) {
            std::vector<int> supported;
            for (double ref : references) {
                for (int c : counts)
                    if (probe(dev, info, c, f, ref)) supported.push_back(c);
                if (!supported.empty()) break;
            }
            if (supported.empty()) continue;

            auto rates_for = [&](int c) {
                std::vector<bool> ok(rates.size());
                for (std::size_t i = 0; i < rates.size(); ++i)
                    ok[i] = probe(dev, info, c, f, static_cast<double>(rates[i]));
                return ok;
            };
            // Only the smallest and largest accepted counts are probed at all rates at first. If
            // they agree, the counts between are taken to agree as well: with 9 counts and 11
            // rates that is 22 probes instead of 99.
            const auto low = rates_for(supported.front());
            const auto high = supported.size() > 1 ? rates_for(supported.back()) : low;
            for (int c : supported) {
                const std::vector<bool> ok = c == supported.front()  ? low
                                             : c == supported.back() ? high
                                             : low == high           ? low
                                                                     : rates_for(c);
                // Each run of accepted rates becomes one range with both ends included. If 16000,
                // 22050, 44100 and 48000 are accepted but 32000 is not, the result is 16000 to
                // 22050 and 44100 to 48000, so the gap is not offered.
                for (std::size_t i = 0; i < rates.size();) {
                    if (!ok[i]) {
                        ++i;
                        continue;
                    }
                    std::size_t j = i;
                    while (j + 1 < rates.size() && ok[j + 1]) ++j;
                    out.push_back(SupportedInputRange{static_cast<std::uint16_t>(c), rates[i], rates[j], f});
                    i = j + 1;
                }
            }
        }
        return out;
    }

    PaHostApiIndex host_ = 0;
    // Guarded by pa_mutex and filled by both supported_input_ranges and has_input_config. Entries
    // are not removed.
    std::map<AudioDeviceHandle, std::vector<SupportedInputRange>> ranges_;
};

}  // namespace

// Each call makes a new backend with an empty cache. PortAudio counts nested initialisations, so
// several can exist at once.
Result<std::shared_ptr<AudioBackend>> default_audio_backend() { return PortAudioBackend::create(); }

}  // namespace halyard
