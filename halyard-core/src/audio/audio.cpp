/*
 * Captures audio input on a thread of its own and passes it on as AudioChunks through a bounded
 * queue. AudioCapture::start() launches run_capture_thread(), which picks a device and format,
 * plays the stream, reports through a promise and then sleeps until the StopSignal. Each buffer
 * goes from the stream callback through AudioInputHandler and its CaptureState into the queue,
 * whose receiver can be taken once. stop() signals and joins, so the stream is closed when it
 * returns. The ids from list_input_devices() are positions that choose_input_device() accepts.
 */
#include "audio/audio.hpp"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <system_error>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace halyard {

namespace {

// Stands in for a name the backend cannot give, both in the device list and for a chosen device.
constexpr const char* unknown_input = "Unknown input";

std::shared_ptr<spdlog::logger> audio_log() { return log_target(log_targets::audio); }

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I8: return "I8";
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::I64: return "I64";
        case SampleFormat::U8: return "U8";
        case SampleFormat::U16: return "U16";
        case SampleFormat::U32: return "U32";
        case SampleFormat::U64: return "U64";
        case SampleFormat::F32: return "F32";
        case SampleFormat::F64: return "F64";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can warn about a missing one.
    return "unknown";
}

// ---- data callback ----

AudioInputHandler::AudioInputHandler(CaptureState state, BoundedSender<AudioChunk> chunks, LiveGainCell live_gain_db,
                                     DroppedSampleCount dropped)
    : state_(std::move(state)),
      chunks_(std::move(chunks)),
      live_gain_db_(std::move(live_gain_db)),
      dropped_(std::move(dropped)) {}

// Common path of the three sample formats: takes the lock, refreshes the gain, lets `process` turn
// the buffer into zero or more chunks and offers each to the queue without waiting. It is
// noexcept, so an exception that got out would end the program; hence the nested catches.
template <class Process>
void AudioInputHandler::handle(Process&& process) noexcept {
    try {
        std::lock_guard lock(mutex_);
        if (broken_) return;
        // Read again for each buffer, so a gain change takes effect with the next one. Without a
        // cell the gain given at creation stays.
        if (live_gain_db_) state_.gain_db = clamp_live_gain_db(live_gain_db_->load());
        std::vector<AudioChunk> chunks;
        try {
            chunks = process(state_);
        } catch (...) {
            // The state may be half updated: drop this and every later buffer.
            broken_ = true;
            return;
        }
        for (auto& chunk : chunks) {
            // One try per chunk: a failure with one does not keep the following ones from being
            // offered.
            try {
                // Full or closed: the chunk is dropped; the next one is offered all the same.
                // A full queue's drops are counted, so that its reader can tell.
                const std::uint64_t samples = chunk.pcm.size() / 2;
                // The sample count is taken beforehand because try_send() is handed the chunk by
                // move. A sample is two bytes, so a dropped chunk of 3200 bytes adds 1600. Chunks
                // refused because the queue is closed are not counted.
                if (!chunks_.try_send(std::move(chunk)) && dropped_ && !chunks_.is_closed())
                    dropped_->fetch_add(samples);
            } catch (...) {
            }
        }
    } catch (...) {
    }
}

// This and the two overloads below differ only in the CaptureState method they call. The span is
// used within the call and not kept here.
void AudioInputHandler::on_input_f32(std::span<const float> buffer) noexcept {
    handle([&](CaptureState& s) { return s.process_f32(buffer); });
}
void AudioInputHandler::on_input_i16(std::span<const std::int16_t> buffer) noexcept {
    handle([&](CaptureState& s) { return s.process_i16(buffer); });
}
void AudioInputHandler::on_input_u16(std::span<const std::uint16_t> buffer) noexcept {
    handle([&](CaptureState& s) { return s.process_u16(buffer); });
}

void AudioInputHandler::operator()(InputBuffer buffer) noexcept {
    // get_if gives null for another alternative instead of throwing, which suits a noexcept
    // function.
    if (auto* f = std::get_if<std::span<const float>>(&buffer)) on_input_f32(*f);
    else if (auto* i = std::get_if<std::span<const std::int16_t>>(&buffer)) on_input_i16(*i);
    else if (auto* u = std::get_if<std::span<const std::uint16_t>>(&buffer)) on_input_u16(*u);
}

CaptureState AudioInputHandler::state() const {
    // Returns a copy made under the lock, so the caller never sees a state in the middle of a
    // buffer.
    std::lock_guard lock(mutex_);
    return state_;
}

bool AudioInputHandler::broken() const {
    std::lock_guard lock(mutex_);
    return broken_;
}

// ---- device and format choice ----

std::optional<std::uint64_t> parse_device_index(std::string_view id) {
    // One leading plus is accepted: "+3" gives 3, while "++3" and "-1" give nullopt and are then
    // looked up as names by choose_input_device().
    if (!id.empty() && id.front() == '+') id.remove_prefix(1);
    if (id.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : id) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still
        // fits and gives UINT64_MAX; with the digit 6 the limit drops to 1844674407370955160 and
        // the text is rejected.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Order of choice: the explicit id, the preferred name part, the default device, the first device.
// An explicit id that matches nothing is an error, whereas a preferred name that matches nothing
// just falls through to the next step.
Result<ChosenInputDevice> choose_input_device(AudioBackend& backend, const AudioConfig& config,
                                              const std::optional<std::string>& device_id) {
    std::optional<std::string> explicit_id;
    if (device_id) {
        // The argument wins over the configured id and is used as given; the configured one is
        // trimmed and ignored when blank.
        explicit_id = *device_id;
    } else if (auto configured = trim(config.device_id); !configured.empty()) {
        explicit_id = std::string(configured);
    }
    const std::string preferred(trim(config.preferred_device_name_contains));

    auto devices = backend.input_devices();
    if (!devices) return fail(std::move(devices.error()));
    if (devices->empty()) return fail("no audio input devices found");

    // Never fails: an unreadable name must not stop a device that was chosen by index or as the
    // default.
    auto name_of = [&](AudioDeviceHandle h) {
        auto name = backend.device_name(h);
        return name ? std::move(*name) : std::string(unknown_input);
    };
    auto find_by_name = [&](std::string_view part) -> std::optional<ChosenInputDevice> {
        const std::string needle = unicode_lower(part);
        for (AudioDeviceHandle h : *devices) {
            auto name = backend.device_name(h);
            if (!name) continue;
            if (unicode_lower(*name).find(needle) != std::string::npos) return ChosenInputDevice{h, std::move(*name)};
        }
        return std::nullopt;
    };

    if (explicit_id) {
        // Text that parses as a number is only ever an index. With two devices "2" is an error,
        // even if a device name contains a 2.
        if (auto index = parse_device_index(*explicit_id)) {
            if (*index >= devices->size()) return fail("audio input device id not found: {}", *index);
            const AudioDeviceHandle h = (*devices)[static_cast<std::size_t>(*index)];
            return ChosenInputDevice{h, name_of(h)};
        }
        if (auto found = find_by_name(*explicit_id)) return std::move(*found);
        return fail("audio input device not found: {}", *explicit_id);
    }
    if (!preferred.empty()) {
        if (auto found = find_by_name(preferred)) return std::move(*found);
    }
    if (auto def = backend.default_input_device()) return ChosenInputDevice{*def, name_of(*def)};
    // front() is valid because an empty list was rejected above.
    const AudioDeviceHandle first = devices->front();
    return ChosenInputDevice{first, name_of(first)};
}

// Looks for a range that can run at the target rate, so that no rate change is needed, and
// otherwise takes the device's default configuration, whose rate may differ.
Result<ChosenStreamFormat> choose_stream_format(AudioBackend& backend, AudioDeviceHandle device,
                                                const std::string& device_name, const AudioConfig& config) {
    const std::string context = fmt::format("choosing input config for {}", device_name);
    const std::uint32_t target = config.sample_rate;
    // A configured 0 counts as one channel.
    const std::uint16_t min_channels = std::max<std::uint16_t>(config.channels, 1);

    auto ranges = backend.supported_input_ranges(device);
    if (!ranges) return fail(std::move(ranges.error()).context(context));
    // The format is the outer loop, so F32 in a late range beats I16 in an early one; within a
    // format the first fitting range wins.
    for (SampleFormat format : {SampleFormat::F32, SampleFormat::I16, SampleFormat::U16}) {
        for (const auto& r : *ranges) {
            // Both rate bounds are inclusive. With a target of 16000, a range of 8000 to 48000
            // fits and one of 44100 to 48000 does not. The range's own channel count is kept, so
            // it can exceed the configured one.
            if (r.format == format && r.channels >= min_channels && r.min_sample_rate <= target &&
                r.max_sample_rate >= target)
                return ChosenStreamFormat{StreamConfig{r.channels, target}, format};
        }
    }
    auto def = backend.default_input_config(device);
    if (!def) return fail(std::move(def.error()).context("device has no default input config").context(context));
    // The format is passed on unchecked; open_input_stream() rejects those that the handler cannot
    // process.
    return ChosenStreamFormat{StreamConfig{def->channels, def->sample_rate}, def->format};
}

Result<OpenedInputStream> open_input_stream(AudioBackend& backend, const AudioConfig& config,
                                            const std::optional<std::string>& device_id,
                                            BoundedSender<AudioChunk> chunks, LiveGainCell live_gain_db,
                                            DroppedSampleCount dropped) {
    auto device = choose_input_device(backend, config, device_id);
    if (!device) return fail(std::move(device.error()));
    auto chosen = choose_stream_format(backend, device->handle, device->name, config);
    if (!chosen) return fail(std::move(chosen.error()));

    // Widened to 64 bits first, since the product can exceed 32 bits. 16000 Hz and 100 ms give
    // 1600 samples. The value only decides about the warning; the length used comes from
    // chunk_samples_for().
    const std::uint64_t wanted = static_cast<std::uint64_t>(config.sample_rate) * config.chunk_ms / 1000;
    if (wanted > max_chunk_samples) {
        audio_log()->warn("audio chunk length capped chunk_ms={} sample_rate={} chunk_samples={}", config.chunk_ms,
                          config.sample_rate, max_chunk_samples);
    }
    // Gets the stream's channel count and rate along with the target rate, because the fallback
    // configuration can differ from what was configured.
    auto state = CaptureState::create(std::max<std::uint16_t>(chosen->config.channels, 1),
                                      chunk_samples_for(config.sample_rate, config.chunk_ms),
                                      chosen->config.sample_rate, config.sample_rate, config.gain_db);

    // Only the default configuration can fail here, as the range search returns nothing but these
    // three formats.
    switch (chosen->format) {
        case SampleFormat::F32:
        case SampleFormat::I16:
        case SampleFormat::U16:
            break;
        default:
            return fail("unsupported input sample format: {}", sample_format_name(chosen->format));
    }
    auto handler = std::make_shared<AudioInputHandler>(std::move(state), std::move(chunks), std::move(live_gain_db),
                                                       std::move(dropped));
    InputDataCallback on_data = [handler](InputBuffer buffer) { (*handler)(buffer); };
    StreamErrorCallback on_error = [name = device->name](const std::string& error) {
        // Called by the backend, so a failure to log must not travel into its code.
        try {
            audio_log()->warn("audio input stream error device={:?} error={:?}", name, error);
        } catch (...) {
        }
    };
    // Leaves the callback as the handler's only owner. Destroying the stream's callback then
    // destroys the handler and its queue sender, which is how the reader learns of the end.
    handler.reset();

    auto stream = backend.build_input_stream(device->handle, chosen->config, chosen->format, std::move(on_data),
                                             std::move(on_error), std::chrono::milliseconds(250));
    if (!stream) return fail(std::move(stream.error()));
    if (auto played = (*stream)->play(); !played) {
        // Closes the stream that was built but could not be started before the error is returned.
        stream->reset();
        return fail(std::move(played.error()));
    }
    audio_log()->info("started Vireo audio capture device={:?} input_sample_rate={} target_sample_rate={} channels={}",
                      device->name, chosen->config.sample_rate, config.sample_rate, chosen->config.channels);
    return OpenedInputStream{std::move(*stream), device->name, chosen->config.sample_rate, config.sample_rate};
}

// ---- capture ----

struct AudioCapture::StopSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;

    // A stop message, or the sending end going away: both end the wait.
    void signal() {
        {
            // The flag changes under the mutex, so a waiter cannot miss it between its test and
            // going to sleep.
            std::lock_guard lock(mutex);
            stopped = true;
        }
        cv.notify_all();
    }
    // Returns at once if signal() came first. The loop tests the flag again after every wake-up,
    // so neither a time-out nor a spurious wake-up ends the wait.
    void wait() {
        std::unique_lock lock(mutex);
        while (!stopped) cv.wait_for(lock, std::chrono::milliseconds(200));
    }
};

namespace {

using StartReport = std::variant<CaptureStarted, std::string>;

// Body of the capture thread. The backend and the stream are created, used and destroyed here, and
// the thread holds the stream open by sleeping in stop->wait(). Each failure before the start is
// sent as text through the promise, since start() is blocked on it.
void run_capture_thread(AudioBackendFactory make_backend, AudioConfig config, std::optional<std::string> device_id,
                        std::promise<StartReport> report, std::shared_ptr<AudioCapture::StopSignal> stop,
                        BoundedSender<AudioChunk> chunks, LiveGainCell live_gain_db,
                        DroppedSampleCount dropped) noexcept {
    bool reported = false;
    auto send_report = [&](StartReport r) {
        // Set before the promise is touched, so the catch blocks below do not try to report a
        // second time.
        reported = true;
        try {
            report.set_value(std::move(r));
        } catch (...) {
            // Nobody can receive it any more.
        }
    };
    try {
        auto backend = make_backend();
        if (!backend) {
            send_report(backend.error().message());
            return;
        }
        auto opened = open_input_stream(**backend, config, device_id, std::move(chunks), std::move(live_gain_db),
                                        std::move(dropped));
        if (!opened) {
            send_report(opened.error().message());
            return;
        }
        // Sent only once play() has succeeded, so a successful start() means a started stream.
        send_report(CaptureStarted{opened->device_name, opened->input_sample_rate, opened->target_sample_rate});
        stop->wait();
        // Closing ends the callbacks and with them the queue's sending end.
        opened->stream.reset();
    } catch (const std::exception& e) {
        // Before the report the error belongs to the waiting start(); after it nobody listens on
        // the promise, so it can only be logged.
        if (!reported) send_report(std::string("audio capture failed: ") + e.what());
        else {
            try {
                audio_log()->error("audio capture thread failed error={:?}", e.what());
            } catch (...) {
            }
        }
    } catch (...) {
        if (!reported) send_report(std::string("audio capture failed"));
    }
}

}  // namespace

Result<AudioCapture> AudioCapture::start(const AudioConfig& config, std::optional<std::string> device_id,
                                         LiveGainCell live_gain_db) {
    return start([] { return default_audio_backend(); }, config, std::move(device_id), std::move(live_gain_db));
}

// Starts the thread and blocks until it reports or report_timeout passes. On failure the thread is
// joined before the error is returned, so no capture is left running behind it.
Result<AudioCapture> AudioCapture::start(AudioBackendFactory backend, const AudioConfig& config,
                                         std::optional<std::string> device_id, LiveGainCell live_gain_db,
                                         CaptureStartOptions options) {
    auto [chunk_tx, chunk_rx] = bounded_channel<AudioChunk>(audio_chunk_queue_capacity);
    auto stop = std::make_shared<StopSignal>();
    // Shared by the handler, which adds to it, and the AudioCapture, so it can still be read after
    // the stream is closed.
    auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::promise<StartReport> report;
    auto report_rx = report.get_future();

    std::thread thread;
    try {
        // config is copied into the thread, so the caller's object need not outlive this call. The
        // sender is moved, which leaves no sending end here that could keep the queue open.
        thread = std::thread(run_capture_thread, std::move(backend), config, std::move(device_id), std::move(report),
                             stop, std::move(chunk_tx), std::move(live_gain_db), dropped);
    } catch (const std::system_error& e) {
        return fail("could not start the audio capture thread: {}", e.what());
    }

    std::optional<std::string> failure;
    std::optional<CaptureStarted> started;
    if (report_rx.wait_for(options.report_timeout) != std::future_status::ready) {
        if (options.on_report_timeout) options.on_report_timeout();
        failure = "audio capture did not start: timed out waiting on channel";
    } else {
        try {
            auto r = report_rx.get();
            if (auto* ok = std::get_if<CaptureStarted>(&r)) started = std::move(*ok);
            else failure = std::move(std::get<std::string>(r));
        } catch (const std::future_error&) {
            // The promise was destroyed without a value, which means that the thread ended without
            // reporting.
            failure = "audio capture did not start: channel is empty and sending half is closed";
        }
    }
    if (failure) {
        // Must come before the join: a thread that starts its stream after the time-out would
        // otherwise sleep in stop->wait() and the join would never return. With the flag set it
        // closes the stream and ends.
        stop->signal();
        if (thread.joinable()) thread.join();
        return fail(std::move(*failure));
    }

    AudioCapture capture;
    capture.stop_ = std::move(stop);
    capture.dropped_ = std::move(dropped);
    capture.device_name_ = std::move(started->device_name);
    capture.input_sample_rate_ = started->input_sample_rate;
    capture.target_sample_rate_ = started->target_sample_rate;
    capture.receiver_.emplace(std::move(chunk_rx));
    capture.thread_ = std::move(thread);
    return capture;
}

AudioCapture::AudioCapture(AudioCapture&& other) noexcept
    : stop_(std::move(other.stop_)),
      dropped_(std::move(other.dropped_)),
      device_name_(std::move(other.device_name_)),
      receiver_(std::move(other.receiver_)),
      thread_(std::move(other.thread_)),
      input_sample_rate_(other.input_sample_rate_),
      target_sample_rate_(other.target_sample_rate_) {
    // A moved-from optional still holds a value; without the reset take_receiver() on the old
    // object would hand out a moved-from receiver.
    other.receiver_.reset();
}

AudioCapture& AudioCapture::operator=(AudioCapture&& other) noexcept {
    if (this != &other) {
        // Ends the capture held so far. Assigning to a thread that is still joinable would
        // terminate the program.
        stop();
        stop_ = std::move(other.stop_);
        dropped_ = std::move(other.dropped_);
        device_name_ = std::move(other.device_name_);
        receiver_ = std::move(other.receiver_);
        other.receiver_.reset();
        thread_ = std::move(other.thread_);
        input_sample_rate_ = other.input_sample_rate_;
        target_sample_rate_ = other.target_sample_rate_;
    }
    return *this;
}

AudioCapture::~AudioCapture() { stop(); }

void AudioCapture::stop() noexcept {
    // Moves the signal out, so a second call, or one on a moved-from object, finds null and a
    // thread that is not joinable and does nothing.
    if (auto s = std::move(stop_)) s->signal();
    stop_.reset();
    if (thread_.joinable()) {
        try {
            // When this returns the thread has closed its stream, so no more chunks are produced.
            // A receiver that was already taken is not touched.
            thread_.join();
        } catch (...) {
        }
    }
}

Result<BoundedReceiver<AudioChunk>> AudioCapture::take_receiver() {
    if (!receiver_) return fail("audio receiver was already taken");
    BoundedReceiver<AudioChunk> rx = std::move(*receiver_);
    // The optional would stay engaged after the move; clearing it makes the next call fail instead
    // of giving an empty receiver.
    receiver_.reset();
    return rx;
}

// ---- device list ----

Json AudioInputDevice::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["name"] = name;
    j["hostapi"] = hostapi;
    j["max_input_channels"] = max_input_channels;
    j["default_samplerate"] = default_samplerate;
    j["is_default_input"] = is_default_input;
    return j;
}

Result<std::vector<AudioInputDevice>> list_input_devices() {
    auto backend = default_audio_backend();
    if (!backend) return fail(std::move(backend.error()));
    return list_input_devices(**backend);
}

// Lists the devices usable for input. One whose ranges cannot be read is left out rather than
// failing the whole list.
Result<std::vector<AudioInputDevice>> list_input_devices(AudioBackend& backend) {
    const std::string host = backend.host_name();
    std::optional<std::string> default_name;
    // A missing or nameless default device is no error; then no entry is marked as default.
    if (auto def = backend.default_input_device()) {
        if (auto name = backend.device_name(*def)) default_name = std::move(*name);
    }
    auto devices = backend.input_devices();
    if (!devices) return fail(std::move(devices.error()));

    std::vector<AudioInputDevice> out;
    std::uint64_t position = 0;
    for (AudioDeviceHandle h : *devices) {
        // Counted before any device is skipped, so that the id stays the index
        // choose_input_device() uses. If the second of three devices is left out, the ids are 0
        // and 2.
        const std::uint64_t id = position++;
        auto name = backend.device_name(h);
        AudioInputDevice entry;
        entry.id = id;
        entry.name = name ? std::move(*name) : std::string(unknown_input);
        entry.hostapi = host;
        auto ranges = backend.supported_input_ranges(h);
        if (!ranges) continue;
        for (const auto& r : *ranges) {
            // Both values are maxima over all ranges: 1 channel up to 48000 and 2 channels up to
            // 44100 give 2 and 48000, a pair that no single range need offer.
            entry.max_input_channels = std::max(entry.max_input_channels, r.channels);
            entry.default_samplerate = std::max(entry.default_samplerate, static_cast<double>(r.max_sample_rate));
        }
        // Also drops a device with an empty range list, for which the count keeps its initial
        // value.
        if (entry.max_input_channels == 0) continue;
        // Compared by name, not by handle, so each entry that bears the default device's name is
        // marked.
        entry.is_default_input = default_name && *default_name == entry.name;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace halyard
