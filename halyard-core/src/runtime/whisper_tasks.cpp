/*
 * Runs speech recognition and translation as coroutines, for a live microphone and for one audio
 * file. Both ways go through the same steps: recognise the source text, show it as a tentative
 * caption, collect the translations in translate_all, then publish the finals in show_finals.
 * Captions change inside SessionRuntime::update_captions, whose callback returns the snapshot to
 * publish. The microphone loop handles one segment at a time and carries SegmentHistory from one
 * to the next as translation context. The file job runs as a separate task that a stop signal can
 * abort, and it returns its error to run_whisper_file, which reports it.
 */
#include "runtime/whisper_tasks.hpp"

#include <functional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "async/task.hpp"
#include "base/file_util.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/languages.hpp"
#include "deepl/translate_text.hpp"
#include "runtime/capture_open.hpp"
#include "runtime/runtime.hpp"

namespace halyard {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using EnglishPass = std::function<asio::awaitable<Result<WhisperTranscript>>()>;

// One obtained text with the target code it belongs to, so that show_finals can file it under that
// language.
struct Translation {
    std::string target;
    std::string text;
};

// Every target in list order; the first error ends the loop and discards what was obtained.
asio::awaitable<Result<std::vector<Translation>>> translate_all(const std::string& source, const AppConfig& config,
                                                                const DeepLClient& deepl, WhisperRoad road,
                                                                const std::optional<std::string>& context,
                                                                const EnglishPass& english_pass) {
    std::vector<Translation> out;
    // The configured code is upper-cased for the text service, so "pl" is sent as "PL".
    const std::string source_lang = unicode_upper(config.whisper.language);
    for (const std::string& target : effective_target_languages(config.deepl)) {
        // Comparing the base language lets regional codes such as "en-GB" match too. The pass is a
        // fresh recognition request over the same audio, run once per English target, and is not
        // made when no target is English.
        if (road == WhisperRoad::whisper_only && base_language(target) == "en") {
            auto english = co_await english_pass();
            if (!english) co_return fail(english.error());
            out.push_back({target, std::move(english->text)});
        } else {
            auto text = co_await translate_text(deepl, source, source_lang, target, context);
            if (!text) co_return fail(text.error());
            out.push_back({target, std::move(*text)});
        }
    }
    co_return out;
}

// Lock, change, publish every translation's snapshot, then the closing one, unlock.
asio::awaitable<void> show_finals(SessionRuntime& runtime, const std::string& source, const AppConfig& config,
                                  const std::vector<Translation>& translations,
                                  std::optional<std::pair<std::string, std::string>> closing_status) {
    const std::string& source_lang = config.whisper.language;
    // The callback captures by reference, which holds because this coroutine's frame stays alive
    // until the await completes.
    co_await runtime.update_captions([&](CaptionState& c) {
        std::optional<CaptionSnapshot> last;
        for (std::size_t i = 0; i < translations.size(); ++i) {
            CaptionSnapshot s =
                c.apply_text(source, translations[i].text, Finality::final, source_lang, translations[i].target);
            // Without a closing status the last translation's snapshot is returned instead of
            // published here, otherwise it would go out twice. With two translations and no
            // closing status, the first goes through publish_state and the second is returned;
            // with a closing status both are published here and the status snapshot is returned.
            const bool is_last = i + 1 == translations.size() && !closing_status;
            if (is_last) return s;  // published by update_captions
            runtime.publish_state(std::move(s));
        }
        if (closing_status) return c.set_status(closing_status->first, closing_status->second);
        // Reached only with no translations and no closing status; the callback must still return
        // a snapshot.
        return c.snapshot();
    });
}

// Speech the capture dropped while the task was busy with a segment (recognition slower
// than speech): the seconds go to the program's log each time the task reads on, under
// the server's name so that the default filter writes them; the operator hears of it once
// per session.
class DroppedSpeechReport {
public:
    explicit DroppedSpeechReport(std::uint32_t sample_rate) : sample_rate_(sample_rate) {}

    asio::awaitable<void> check(SessionRuntime& runtime, std::uint64_t dropped_samples) {
        // The count is a running total for the capture, so an unchanged total means nothing was
        // lost since the last check.
        if (dropped_samples <= seen_samples_) co_return;
        // With 9600 samples lost twice at 16000 Hz, the second call sees 19200 in total and logs
        // 0.6 fresh seconds and 1.2 for the session.
        const std::uint64_t fresh = dropped_samples - seen_samples_;
        seen_samples_ = dropped_samples;
        log_target(log_targets::server)
            ->warn("audio input dropped while transcribing seconds={:.1f} session_seconds={:.1f}", seconds(fresh),
                   seconds(dropped_samples));
        if (told_) co_return;
        // From here on later losses reach the log but add no further entry to the operator's error
        // list.
        told_ = true;
        co_await runtime.report_error("audio input is arriving faster than it is transcribed: some speech was dropped");
    }

private:
    double seconds(std::uint64_t samples) const {
        // A rate of zero gives 0.0 instead of a division by zero.
        return sample_rate_ == 0 ? 0.0 : static_cast<double>(samples) / sample_rate_;
    }

    std::uint32_t sample_rate_;
    std::uint64_t seen_samples_ = 0;
    bool told_ = false;
};

// The last up to three history entries, oldest first, joined with one blank.
std::optional<std::string> segment_context(const SegmentHistory& history) {
    if (history.empty()) return std::nullopt;
    // The size is compared first because the subtraction is unsigned and would wrap for a short
    // history. Five entries start at index 2, two entries at index 0.
    const std::size_t from = history.size() > segment_context_size ? history.size() - segment_context_size : 0;
    std::string out;
    for (std::size_t i = from; i < history.size(); ++i) {
        if (!out.empty()) out += ' ';
        out += history[i];
    }
    return out;
}

}  // namespace

std::string transcribing_status(const SpeechSegment& segment) {
    return fmt::format("transcribing {:.1f}s segment, rms {:.3f}", static_cast<float>(segment.duration_ms) / 1000.0f,
                       segment.peak_rms);
}

// The segment is taken by value because its PCM is read again by the English pass, long after the
// first request. The other references must outlive the awaited call; the microphone loop keeps
// them as locals. Failures are reported here and not returned, so the caller goes on with the next
// segment.
asio::awaitable<void> process_speech_segment(SpeechSegment segment, std::shared_ptr<SessionRuntime> runtime,
                                             const AppConfig& config, const LocalWhisperClient& whisper,
                                             const DeepLClient& deepl, SegmentHistory& history, WhisperRoad road) {
    const std::string status = transcribing_status(segment);
    co_await runtime->update_captions([&](CaptionState& c) { return c.set_status(status, std::string("running")); });

    const std::uint32_t rate = config.audio.sample_rate;
    auto transcript = co_await whisper.transcribe_pcm(segment.pcm, rate, WhisperPass::transcribe);
    if (!transcript) {
        co_await runtime->report_error(transcript.error().message());
        co_return;
    }
    const std::string source(trim(transcript->text));
    // A blank transcript leaves the status line as the only change: no caption, no translation and
    // no history entry.
    if (source.empty()) co_return;

    // The tentative caption carries the language returned with the transcript, while the final
    // captions and the translation request use the configured one.
    const std::string& tentative_lang = transcript->language;
    const std::string& target_lang = config.deepl.target_language;
    co_await runtime->update_captions(
        [&](CaptionState& c) { return c.apply_text(source, "", Finality::tentative, tentative_lang, target_lang); });

    // Built before this segment joins the history, so that a segment is never its own context.
    const auto context = segment_context(history);
    // Nothing is sent until translate_all calls this, and then the same PCM goes out again with
    // the translate pass.
    const EnglishPass english = [&whisper, &segment, rate] {
        return whisper.transcribe_pcm(segment.pcm, rate, WhisperPass::translate);
    };
    auto translations = co_await translate_all(source, config, deepl, road, context, english);
    // One failed target withholds the finals of all targets for this segment, while the tentative
    // caption already shown is not taken back here.
    if (!translations) {
        co_await runtime->report_error(translations.error().message());
        co_return;
    }
    // Appended only once every target succeeded, so a failed segment never serves as context. With
    // no targets configured there is nothing to fail and the source is still kept.
    history.push_back(source);
    while (history.size() > segment_history_size) history.pop_front();
    if (!translations->empty()) co_await show_finals(*runtime, source, config, *translations, std::nullopt);
}

asio::awaitable<void> run_whisper_microphone(std::shared_ptr<SessionRuntime> runtime,
                                             std::optional<std::string> device_id, WhisperRoad road,
                                             StopReceiver stop, AudioBackendFactory backend) {
    // Read once and held in this frame for the whole session; the clients, the segmenter and each
    // segment work from this copy.
    const AppConfig config = co_await runtime->current_config();
    std::optional<OpenCapture> open =
        co_await open_capture(*runtime, config.audio, std::move(device_id), stop, std::move(backend));
    if (!open) co_return;
    // Both references point into `open`, so they must not be used after it is moved into
    // close_capture.
    const AudioCapture& capture = open->capture;
    BoundedReceiver<AudioChunk>& chunks = open->chunks;

    const LocalWhisperClient whisper(runtime->project_root(), config.whisper, runtime->recognition_files());
    const DeepLClient deepl(config.deepl);
    SpeechSegmenter segmenter(config);
    SegmentHistory history;
    DroppedSpeechReport dropped(capture.target_sample_rate());
    const char* label = road == WhisperRoad::whisper_only ? "whisper-only microphone" : "local whisper microphone";
    const std::string status = fmt::format("{} {} ({} Hz -> {} Hz)", label, capture.device_name(),
                                           capture.input_sample_rate(), capture.target_sample_rate());
    co_await runtime->update_captions([&](CaptionState& c) { return c.set_status(status, std::string("running")); });

    for (;;) {
        // The index follows the argument order: 0 is the stop signal, 1 the chunk queue.
        const std::size_t which = co_await first_ready(stop.ready(), chunks.ready());
        // The segment still open is transcribed and translated before the capture is closed, so
        // stopping can wait on both services. Chunks still queued are not read.
        if (which == 0) {
            if (auto last = segmenter.flush())
                co_await process_speech_segment(std::move(*last), runtime, config, whisper, deepl, history, road);
            break;
        }
        auto chunk = chunks.try_recv();
        if (!chunk) {
            // The capture ended: the open segment goes unprocessed.
            if (chunks.senders_gone()) break;
            // An empty queue whose sender still lives is no end of the capture, so the loop waits
            // again.
            continue;
        }
        // Checked on every chunk read, so speech lost during a long recognition is reported with
        // the first chunk after it.
        co_await dropped.check(*runtime, capture.dropped_samples());
        const float level = chunk->level;
        co_await runtime->update_captions([level](CaptionState& c) { return c.set_mic_level(level); });
        // A view of the chunk's own buffer, valid until the end of this pass through the loop.
        const std::string_view pcm(reinterpret_cast<const char*>(chunk->pcm.data()), chunk->pcm.size());
        // A returned segment is awaited in place, which keeps segments and their history in spoken
        // order.
        if (auto segment = segmenter.push(pcm))
            co_await process_speech_segment(std::move(*segment), runtime, config, whisper, deepl, history, road);
    }
    // Both ways out of the loop, stop and end of capture, pass through here.
    co_await close_capture(*runtime, std::move(*open));
}

// Clients, path and settings are taken by value because the job runs as its own task, and its
// frame must own what it uses across each await.
asio::awaitable<Status> transcribe_file(LocalWhisperClient whisper, fs::path path, std::shared_ptr<SessionRuntime> runtime,
                                        AppConfig config, DeepLClient deepl, WhisperRoad road) {
    auto transcript = co_await whisper.transcribe_file(path, WhisperPass::transcribe);
    if (!transcript) co_return fail(transcript.error());
    const std::string source(trim(transcript->text));
    // Blank text counts as success, but the closing status is not set and the line naming the file
    // remains.
    if (source.empty()) co_return Status{};

    const std::string& source_lang = config.whisper.language;
    const std::string& target_lang = config.deepl.target_language;
    co_await runtime->update_captions(
        [&](CaptionState& c) { return c.apply_text(source, "", Finality::tentative, source_lang, target_lang); });

    const EnglishPass english = [&whisper, &path] { return whisper.transcribe_file(path, WhisperPass::translate); };
    // The file modes never send a context.
    auto translations = co_await translate_all(source, config, deepl, road, std::nullopt, english);
    if (!translations) co_return fail(translations.error());
    // The finals and the closing status are applied in one update, so no other caption change can
    // come between them.
    co_await show_finals(*runtime, source, config, *translations,
                         std::pair<std::string, std::string>("whisper file complete", "idle"));
    co_return Status{};
}

asio::awaitable<void> run_whisper_file(std::shared_ptr<SessionRuntime> runtime, std::string audio_file,
                                       WhisperRoad road, StopReceiver stop) {
    AppConfig config = co_await runtime->current_config();
    const fs::path path = resolve_project_path(runtime->project_root(), audio_file);
    LocalWhisperClient whisper(runtime->project_root(), config.whisper, runtime->recognition_files());
    DeepLClient deepl(config.deepl);

    const char* label = road == WhisperRoad::whisper_only ? "whisper-only" : "local whisper";
    const auto last = last_path_component(path);
    std::string name = last ? last->string() : std::string();
    // A path such as "x/.." has no last component, and a file name need not be valid UTF-8; both
    // are shown as "audio". The real path is still the one that is read.
    if (name.empty() || !is_valid_utf8(name)) name = "audio";
    const std::string status = fmt::format("{} file {}", label, name);
    co_await runtime->update_captions([&](CaptionState& c) { return c.set_status(status, std::string("running")); });

    // The job runs as a task of its own, so that the stop signal can cancel it at once.
    TaskHandle job = spawn_task(runtime->executor(), transcribe_file(std::move(whisper), path, runtime,
                                                                     std::move(config), std::move(deepl), road));
    const std::size_t which = co_await first_ready(stop.ready(), job.ready());
    if (which == 0) {
        job.abort();
        // Waits until the aborted job has really ended. Its outcome is dropped, so a stop adds no
        // error to the captions.
        co_await job.join();
        co_return;
    }
    const TaskOutcome outcome = co_await job.join();
    // The job returns its first error instead of reporting it, and this is the one place where it
    // reaches the caption state.
    if (!outcome.is_ok()) co_await runtime->report_error(outcome.error().message());
}

}  // namespace halyard
