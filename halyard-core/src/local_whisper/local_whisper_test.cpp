/*
 * Exercises the whisper client from its plain helpers up to starting a server process. The text,
 * temperature, WAV and folder helpers are called directly, while recognition calls go over HTTP to
 * a scripted peer that hands out prepared answers and records what it received. One fixture has a
 * peer that answers the probe, so nothing needs starting; the other points at a port without a
 * listener, which forces the start path. Both build a new client per call from the fixture's
 * current settings, so a test sets config, environment and queued answers before it calls. PATH
 * and TMPDIR belong to the whole process, so tests that change them must not run side by side in
 * one process.
 */
#include "local_whisper/local_whisper.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "async/async_runtime.hpp"
#include "base/text.hpp"
#include "testkit/disk_holds.hpp"
#include "testkit/fake_peer.hpp"
#include "testkit/runtime_probe.hpp"
#include "testkit/test_util.hpp"

namespace halyard {
namespace {

namespace fs = std::filesystem;

using testing::fresh_temp_dir;
using testing::read_all;
using testing::SavedEnv;
using testing::write_all;
using testkit::FakePeer;
using testkit::PeerResponse;
using namespace std::chrono_literals;

// The same client is asked three times while files appear around it, so availability has to be
// worked out from the disk on each call and not remembered from construction.
TEST(LocalWhisper, AvailabilityNeedsModelAndExecutable) {
    const fs::path root = fresh_temp_dir("halyard-whisper");
    fs::create_directories(root / "models" / "whisper");
    fs::create_directories(root / "bin");
    SavedEnv env({"PATH"});
    env.set("PATH", (root / "bin").string());

    WhisperConfig cfg;
    // The client takes its config by value: later changes to cfg do not reach it, which is why the
    // checks after them build new clients.
    LocalWhisperClient client(root, cfg);
    EXPECT_EQ(client.base_url(), "http://127.0.0.1:8091");
    EXPECT_EQ(client.model_path(), root / "models/whisper/ggml-large-v3.bin");
    EXPECT_FALSE(client.is_available());

    std::ofstream(root / "models/whisper/ggml-large-v3.bin") << "model";
    EXPECT_FALSE(client.is_available());  // no executable on PATH yet
    // An empty file without execute right is enough here. Availability means the file is found,
    // not that it can run; a start that fails for lack of the right is tested further down.
    std::ofstream(root / "bin" / "whisper-server") << "";
    EXPECT_TRUE(client.is_available());

    cfg.engine = "cli";  // looks for `executable` instead
    // The model file is still there, so the false comes from the executable alone: only
    // whisper-server was put in the one PATH folder.
    EXPECT_FALSE(LocalWhisperClient(root, cfg).is_available());
    cfg.model_path = "/definitely/not/here.bin";
    EXPECT_EQ(LocalWhisperClient(root, cfg).model_path(), fs::path("/definitely/not/here.bin"));
    fs::remove_all(root);
}

TEST(LocalWhisper, FindExecutableAddsNoExtensionAndSkipsFolders) {
    const fs::path root = fresh_temp_dir("halyard-exe");
    // The folder comes first on PATH, so the search must pass over it and go on to b instead of
    // stopping at the first matching name.
    fs::create_directories(root / "a" / "tool");  // a folder named like the tool
    fs::create_directories(root / "b");
    std::ofstream(root / "b" / "tool") << "";
    std::ofstream(root / "b" / "other.exe") << "";
    SavedEnv env({"PATH"});
    env.set("PATH", (root / "a").string() + ":" + (root / "b").string());
    EXPECT_EQ(find_executable("tool"), root / "b" / "tool");
    EXPECT_FALSE(find_executable("other"));
    EXPECT_EQ(find_executable((root / "b" / "tool").string()), root / "b" / "tool");
    fs::remove_all(root);
}

TEST(WhisperText, TimestampPrefixesAndLines) {
    struct Case {
        const char* in;
        const char* out;
    };
    // In the first case each line loses its stamp, the blanks after it and its carriage return,
    // giving "hello" and "world", then one blank joins them. A line that ends up empty is dropped
    // before joining, so "[only a stamp]\nkept" gives "kept" without a leading blank. Brackets
    // count only at the start of a line and only when closed.
    const Case cases[] = {
        {"[00:00:00.000 --> 00:00:02.000]   hello\r\n[00:00:02.000 --> 00:00:04.000]  world", "hello world"},
        {"[00:00.000 --> 00:01.000] one\n[00:01.000 --> 00:02.000] two\n", "one two"},
        {"[only a stamp]\nkept", "kept"},
        {"[no closing bracket here", "[no closing bracket here"},
        {"a [middle] part", "a [middle] part"},
        {"\n  \n\t\nword\n\n", "word"},
        {"", ""},
        {"  spaced out  ", "spaced out"},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_whisper_text(c.in), c.out) << c.in;
    EXPECT_EQ(strip_timestamp_prefix("  [x]  "), std::nullopt);
    EXPECT_EQ(strip_timestamp_prefix("   "), std::nullopt);
    // One leading bracket part is taken off and no more; the later "[c]" is text and stays.
    EXPECT_EQ(strip_timestamp_prefix(" [a] b [c] "), "b [c]");
}

TEST(WhisperText, TemperatureAndStartWait) {
    EXPECT_EQ(whisper_temperature_text(0.0f), "0");
    EXPECT_EQ(whisper_temperature_text(0.2f), "0.2");
    // Usual float formatting would switch to an exponent for a value this small, so this case pins
    // the plain decimal form.
    EXPECT_EQ(whisper_temperature_text(1e-7f), "0.0000001");
    EXPECT_EQ(whisper_temperature_text(1.0f), "1");
    EXPECT_EQ(whisper_start_wait(0.0f), 1000ms);
    EXPECT_EQ(whisper_start_wait(-5.0f), 1000ms);
    // Comparisons with NaN are false, so a plain maximum could let it through, depending on the
    // order of its arguments; it has to end up as one second.
    EXPECT_EQ(whisper_start_wait(std::numeric_limits<float>::quiet_NaN()), 1000ms);
    EXPECT_EQ(whisper_start_wait(2.5f), 2500ms);
    // Infinite and huge values are bounded to a day instead of overflowing the deadline.
    EXPECT_EQ(whisper_start_wait(std::numeric_limits<float>::infinity()), std::chrono::hours(24));
    // This value is finite, so a check for infinity alone would miss it: 3e38 s is 3e41 ms, far
    // beyond the roughly 9.2e18 a 64-bit count can hold.
    EXPECT_EQ(whisper_start_wait(3e38f), std::chrono::hours(24));
}

TEST(WhisperFiles, WavHeaderOfAnEmptyAndAFullBlock) {
    const std::string empty = wav_bytes("", 16000);
    ASSERT_EQ(empty.size(), 44u);
    // Puts a little-endian number together byte by byte. The step through uint8_t matters where
    // char is signed: a byte of 0x80 or more would otherwise be sign-extended and spoil the upper
    // bits.
    auto u32 = [](const std::string& b, std::size_t at) {
        return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
               std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
    };
    EXPECT_EQ(empty.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own 8 leading bytes: 44 - 8 = 36 for a file without samples,
    // and 36 plus the data length otherwise.
    EXPECT_EQ(u32(empty, 4), 36u);
    EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(empty, 16), 16u);
    EXPECT_EQ(u32(empty, 24), 16000u);
    // Bytes per second: 16000 samples of one channel at 2 bytes each.
    EXPECT_EQ(u32(empty, 28), 32000u);
    EXPECT_EQ(empty.substr(36, 4), "data");
    EXPECT_EQ(u32(empty, 40), 0u);
    // Three bytes are one and a half samples. They go through as they are, with no padding or
    // rounding, so the sizes become 36 + 3 = 39 and 3.
    const std::string full = wav_bytes(std::string("\x01\x02\x03", 3), 48000);  // not checked, not converted
    EXPECT_EQ(u32(full, 4), 39u);
    EXPECT_EQ(u32(full, 40), 3u);
    EXPECT_EQ(full.substr(44), std::string("\x01\x02\x03", 3));
}

TEST(WhisperFiles, TempFoldersAreNewOwnerOnlyAndNeverReused) {
    const fs::path base = fresh_temp_dir("halyard-tmpdirs");
    // A fixed clock reading makes the names predictable: process id and time are the same in each
    // call, which leaves the counter alone to tell the folders apart.
    auto first = create_whisper_temp_dir_in(base, 1234);
    ASSERT_TRUE(first) << first.error().full();
    auto second = create_whisper_temp_dir_in(base, 1234);
    ASSERT_TRUE(second);
    EXPECT_NE(*first, *second);  // same millisecond, the counter differs
    const std::string prefix = fmt::format("halyard-whisper-{}-1234-", ::getpid());
    ASSERT_TRUE(first->filename().string().starts_with(prefix)) << *first;
    EXPECT_EQ(first->filename().string().find('.'), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    // The mask keeps just the permission bits, since st_mode also holds the file type.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Someone created the next names first (they are guessable): they are skipped, not used.
    const auto counter = std::stoull(second->filename().string().substr(prefix.size()));
    // Reads the last counter back from the folder name and takes the next two values. This works
    // only while nothing else in the process creates such a folder in between.
    for (auto k : {counter + 1, counter + 2}) fs::create_directory(base / (prefix + std::to_string(k)));
    // One taken folder holds a file and the other is empty, so neither kind may be reused. With
    // counter 7, for example, 8 and 9 are taken and the next folder must end in 10.
    write_all(base / (prefix + std::to_string(counter + 1)) / "planted", "x");
    auto third = create_whisper_temp_dir_in(base, 1234);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->filename().string(), prefix + std::to_string(counter + 3));
    EXPECT_TRUE(fs::is_empty(*third));

    // The WAV file inside is created exclusively: an existing file (or link) is refused.
    const fs::path wav = *third / "segment.wav";
    ASSERT_TRUE(write_wav_file(wav, "ab", 16000, FileCreation::exclusive));
    EXPECT_FALSE(write_wav_file(wav, "ab", 16000, FileCreation::exclusive));
    EXPECT_TRUE(write_wav_file(wav, "abcd", 16000));  // the plain form replaces
    // 44 header bytes and 4 of samples. The earlier file had 46 bytes, so the size also shows that
    // the content was really replaced.
    EXPECT_EQ(fs::file_size(wav), 48u);
    fs::remove_all(base);
}

// ---- against a scripted server ----

class WhisperPeerTest : public ::testing::Test {
protected:
    // The answer to GET "/" is what the client's probe looks for. Registered once, it serves the
    // probe of each later call, so these tests never reach the code that starts a server.
    void SetUp() override {
        root = fresh_temp_dir("halyard-whisper-peer");
        config.server_host = "127.0.0.1";
        config.server_port = peer.port();
        config.server_executable = "/nonexistent/whisper-server";  // never needed while the server answers
        config.model_path = "/nonexistent/model.bin";
        peer.on("GET", "/", PeerResponse::json(200, "{}"));
    }
    void TearDown() override { fs::remove_all(root); }

    // Builds a client for this one call, so a test can change config or timeout between calls and
    // the next call uses the new values. The test's thread blocks until the transcription is
    // finished.
    Result<WhisperTranscript> file(const fs::path& path, WhisperPass pass = WhisperPass::transcribe) {
        LocalWhisperClient client(root, config, PoolShare(async.blocking_pool(), 2), timeout);
        return async.block_on(client.transcribe_file(path, pass));
    }
    Result<WhisperTranscript> pcm(std::string samples, WhisperPass pass = WhisperPass::transcribe) {
        LocalWhisperClient client(root, config, PoolShare(async.blocking_pool(), 2), timeout);
        return async.block_on(client.transcribe_pcm(std::move(samples), 16000, pass));
    }
    // Leaves out the probes, which the peer records too, so tests can count and read recognition
    // requests alone.
    std::vector<testkit::PeerRequest> inference_requests() {
        std::vector<testkit::PeerRequest> out;
        for (auto& r : peer.requests())
            if (r.path() == "/inference") out.push_back(r);
        return out;
    }

    AsyncRuntime async{2};
    FakePeer peer;
    fs::path root;
    WhisperConfig config;
    std::chrono::milliseconds timeout = LocalWhisperClient::request_timeout;
};

TEST_F(WhisperPeerTest, SendsTheFileAsTheSixPartsInOrder) {
    config.language = "de";
    config.temperature = 0.2f;
    // The \n stands inside a raw string, so it reaches the client as a JSON escape and becomes a
    // line end only when decoded. The stamp and that line end are then cleaned away, and the
    // unknown field "x" must not disturb the decoding.
    peer.on("POST", "/inference", PeerResponse::json(200, R"({"text":"[00:00.000 --> 00:01.000]  Hallo\n","x":1})"));
    const fs::path audio = root / "talk.mp3";
    write_all(audio, "not really audio");
    auto got = file(audio);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->text, "Hallo");
    EXPECT_EQ(got->language, "de");

    auto requests = inference_requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    auto parts = testkit::parse_multipart(requests[0].body, requests[0].header("Content-Type").value_or(""));
    ASSERT_TRUE(parts) << parts.error().full();
    ASSERT_EQ(parts->size(), 6u);
    const std::pair<const char*, const char*> expected[] = {
        {"file", "not really audio"}, {"temperature", "0.2"}, {"temperature_inc", "0.2"},
        {"response_format", "json"},  {"language", "de"},     {"translate", "false"},
    };
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ((*parts)[i].name, expected[i].first);
        EXPECT_EQ((*parts)[i].data, expected[i].second);
        // Only the audio part may carry a file name and a content type; the others are plain form
        // fields.
        if (i > 0) {
            EXPECT_EQ((*parts)[i].content_type, "") << expected[i].first;
            EXPECT_FALSE((*parts)[i].filename) << expected[i].first;
        }
    }
    EXPECT_EQ((*parts)[0].filename, "talk.mp3");
    // The type is fixed and does not follow the extension: an .mp3 is announced as audio/wav too.
    EXPECT_EQ((*parts)[0].content_type, "audio/wav");
    // No process was started although the executable and the model are missing.
    EXPECT_EQ(peer.request_count(), 2u);
}

TEST_F(WhisperPeerTest, TranslatePassIsEnglishAndOddFileNamesBecomeSegmentWav) {
    peer.on("POST", "/inference", PeerResponse::json(200, R"({"text":"  Good morning  "})"));
    // The bytes 0xff and 0xfe cannot occur in UTF-8. Such a name is replaced as a whole, not
    // repaired, while the file itself is still opened under its real name.
    const fs::path audio = root / "ta\xff\xfelk.wav";
    write_all(audio, "RIFF");
    auto got = file(audio, WhisperPass::translate);
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->text, "Good morning");
    // The configured language does not count here: the text of a translate pass is English
    // whatever was spoken.
    EXPECT_EQ(got->language, "en");
    auto requests = inference_requests();
    ASSERT_EQ(requests.size(), 1u);
    auto parts = testkit::parse_multipart(requests[0].body, requests[0].header("Content-Type").value_or(""));
    ASSERT_TRUE(parts);
    EXPECT_EQ((*parts)[0].filename, "segment.wav");
    EXPECT_EQ((*parts)[5].data, "true");
}

TEST_F(WhisperPeerTest, ReplyShapesAndErrorStatuses) {
    struct Case {
        PeerResponse reply;
        // Each case sets either text or error, and the loop below picks its checks by whether text
        // is set.
        std::optional<std::string> text;   // success with this text
        std::optional<std::string> error;  // or this message
        std::optional<std::string> cause = std::nullopt;  // with this innermost cause
    };
    PeerResponse empty404;
    empty404.status = 404;
    // Status 599 has no standard reason phrase and the body is not valid UTF-8, so this case
    // covers both fallbacks: the placeholder phrase and the replacement character U+FFFD, written
    // below as EF BF BD.
    PeerResponse odd;
    odd.status = 599;
    odd.body = "bad \xff";
    // A missing "text" counts as an empty transcript, but one that is present must be a string:
    // null and numbers are decoding errors. A repeated field is refused as well, instead of one of
    // the two values being picked silently.
    const Case cases[] = {
        {PeerResponse::json(200, "{}"), "", std::nullopt},
        {PeerResponse::json(200, R"({"text":""})"), "", std::nullopt},
        {PeerResponse::json(200, R"({"text":"a","segments":[]})"), "a", std::nullopt},
        {PeerResponse::json(500, "model crashed"), std::nullopt, "whisper-server failed: 500 Internal Server Error model crashed"},
        {empty404, std::nullopt, "whisper-server failed: 404 Not Found "},
        {odd, std::nullopt, "whisper-server failed: 599 <unknown status code> bad \xEF\xBF\xBD"},
        {PeerResponse::json(200, "not json"), std::nullopt, "error decoding response body"},
        {PeerResponse::json(200, "[1]"), std::nullopt, "error decoding response body"},
        {PeerResponse::json(200, R"({"text":5})"), std::nullopt, "error decoding response body"},
        {PeerResponse::json(200, R"({"text":null})"), std::nullopt, "error decoding response body"},
        {PeerResponse::json(200, R"({"text":"a","text":"b"})"), std::nullopt, "error decoding response body",
         "duplicate field `text`"},
    };
    const fs::path audio = root / "a.wav";
    write_all(audio, "x");
    // Queued answers go out in order.
    for (const Case& c : cases) peer.on("POST", "/inference", c.reply);
    for (const Case& c : cases) {
        auto got = file(audio);
        if (c.text) {
            ASSERT_TRUE(got) << got.error().full();
            EXPECT_EQ(got->text, *c.text);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), *c.error);
            if (c.cause) {
                EXPECT_EQ(got.error().root_cause(), *c.cause);
            }
        }
    }
    // An unreadable file fails with the system's file error before any request.
    const auto before = inference_requests().size();
    auto missing = file(root / "missing.wav");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
    // Compares recognition requests only, so the check holds whether or not the client probes the
    // server before it reads the file.
    EXPECT_EQ(inference_requests().size(), before);
}

TEST_F(WhisperPeerTest, HostileAnswersAreBoundedAndTheirTextsCut) {
    const fs::path audio = root / "a.wav";
    write_all(audio, "x");
    const std::string body(100000, 'b');
    // Starts like a valid reply and then asks for 256 MiB of filler, so a client that collected
    // the whole body before checking its size would really have to hold it.
    const auto huge = [](testkit::PeerFraming framing) {
        PeerResponse r{200, {}, R"({"text":")", 0ms, false};
        r.framing = framing;
        r.filler_bytes = std::uint64_t{256} << 20;
        return r;
    };
    const auto long_error = [&](testkit::PeerFraming framing) {
        PeerResponse r{500, {}, body, 0ms, false};
        r.framing = framing;
        // 8,000,000 bytes lie above the 4 MiB bound (4,194,304), yet the expected error is the
        // status and not the size.
        r.filler_bytes = 8'000'000;
        return r;
    };
    const std::string too_large = fmt::format("response too large (more than 4 MiB) for url ({})", peer.url("/inference"));
    struct Case {
        const char* name;
        PeerResponse answer;
        std::string error;
    };
    // The three error bodies share one expected text although their lengths differ, because only
    // the head is kept and it lies within the first 100,000 bytes. Each size is sent with a length
    // and in chunks, since without a length the client can notice the excess only while reading.
    const Case cases[] = {
        // Only the head of a long error body goes into the error, with the mark of the cut.
        {"long error body", PeerResponse{500, {}, body, 0ms, false},
         "whisper-server failed: 500 Internal Server Error " + cut_outside_text(body)},
        // An error body beyond the size bound still fails by its status.
        {"8 MB error body with Content-Length", long_error(testkit::PeerFraming::content_length),
         "whisper-server failed: 500 Internal Server Error " + cut_outside_text(body)},
        {"8 MB error body in chunks", long_error(testkit::PeerFraming::chunked),
         "whisper-server failed: 500 Internal Server Error " + cut_outside_text(body)},
        // Answers too large to hold, with and without a length, fail naming the address.
        {"huge with Content-Length", huge(testkit::PeerFraming::content_length), too_large},
        {"huge in chunks", huge(testkit::PeerFraming::chunked), too_large},
    };
    for (const auto& c : cases) peer.on("POST", "/inference", c.answer);  // answered in this order
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = file(audio);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().message(), c.error);
    }
}

TEST_F(WhisperPeerTest, EngineIsComparedExactly) {
    // One name has a trailing blank, one differs in case and one is another engine: nothing is
    // trimmed or folded before the comparison.
    for (const char* engine : {"whisper_server ", "Whisper_Server", "cli"}) {
        config.engine = engine;
        auto got = file(root / "a.wav");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), fmt::format("Vireo stage 3 supports whisper_server; configured engine is {}", engine));
    }
    // Not even a probe was sent, and a.wav does not exist, so the engine must be checked before
    // both the network and the file.
    EXPECT_EQ(peer.request_count(), 0u);
}

TEST_F(WhisperPeerTest, AServerThatNeverAnswersOrDiesFailsTheRequest) {
    PeerResponse held;
    held.hold = true;
    peer.on("POST", "/inference", held);
    const fs::path audio = root / "a.wav";
    write_all(audio, "x");
    // Far from the time the request takes to reach the server on a loaded machine.
    timeout = 2s;
    auto late = file(audio);
    ASSERT_FALSE(late);
    // A time-out and a dropped connection, tested next, give the same message; a caller cannot
    // tell them apart by it.
    EXPECT_EQ(late.error().message(), fmt::format("error sending request for url ({}/inference)", peer.base_url()));

    // The server goes away while a request waits for its answer: once it has the next
    // call's two requests (the check that it is up, and the inference).
    timeout = LocalWhisperClient::request_timeout;
    const std::size_t before = peer.request_count();
    std::jthread killer([this, before] {
        // Stopping earlier could make the probe fail instead, and the call would then try to start
        // a server and report a different error.
        if (peer.wait_for_requests(before + 2)) peer.stop();
    });
    auto died = file(audio);
    killer.join();
    ASSERT_FALSE(died);
    EXPECT_EQ(died.error().message(), fmt::format("error sending request for url ({}/inference)", peer.base_url()));
}

TEST_F(WhisperPeerTest, SegmentsAreSentAsWavAndTheirFoldersRemoved) {
    SavedEnv env({"TMPDIR"});
    const fs::path tmp = root / "tmp-system";
    fs::create_directories(tmp);
    // The standard library takes the temporary folder from TMPDIR, so pointing it at an empty
    // folder of the test's own makes any leftover visible.
    env.set("TMPDIR", tmp.string());
    peer.on("POST", "/inference", PeerResponse::json(200, R"({"text":"ok"})"));
    // The length is given because the samples contain zero bytes, at which a plain literal would
    // end. They are the two samples 16 and 32.
    auto got = pcm(std::string("\x10\x00\x20\x00", 4));
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->text, "ok");
    auto requests = inference_requests();
    ASSERT_EQ(requests.size(), 1u);
    auto parts = testkit::parse_multipart(requests[0].body, requests[0].header("Content-Type").value_or(""));
    ASSERT_TRUE(parts);
    EXPECT_EQ((*parts)[0].filename, "segment.wav");
    EXPECT_EQ((*parts)[0].data, wav_bytes(std::string("\x10\x00\x20\x00", 4), 16000));
    // Checked without waiting: after a normal call the segment's folder has to be gone by the time
    // the result is back.
    EXPECT_TRUE(fs::is_empty(tmp));
    EXPECT_FALSE(fs::exists(root / "tmp" / "whisper-segments"));
}

TEST_F(WhisperPeerTest, KeptSegmentCopiesAlsoForFailuresAndNeverAtTheCostOfAResult) {
    SavedEnv env({"TMPDIR"});
    const fs::path tmp = root / "tmp-system";
    fs::create_directories(tmp);
    env.set("TMPDIR", tmp.string());
    config.keep_temp_audio = true;
    peer.on("POST", "/inference", PeerResponse::json(200, R"({"text":"kept"})"));
    peer.on("POST", "/inference", PeerResponse::json(500, "no"));
    peer.on("POST", "/inference", PeerResponse::json(200, R"({"text":"still here"})"));
    ASSERT_TRUE(pcm("abcd"));
    auto failed = pcm("efgh");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "whisper-server failed: 500 Internal Server Error no");

    std::vector<std::string> kept;
    for (const auto& e : fs::directory_iterator(root / "tmp" / "whisper-segments")) kept.push_back(e.path().filename().string());
    std::sort(kept.begin(), kept.end());
    // Two copies for two calls, the second of which failed, so a copy must not depend on the
    // recognition succeeding.
    ASSERT_EQ(kept.size(), 2u);
    for (const auto& name : kept) {
        // Inside its folder each segment file has the same name, so the copies take the folder's
        // unique name instead and do not overwrite each other.
        EXPECT_TRUE(name.starts_with(fmt::format("halyard-whisper-{}-", ::getpid()))) << name;
        EXPECT_TRUE(name.ends_with(".wav")) << name;
    }
    EXPECT_TRUE(fs::is_empty(tmp));

    // The copy folder cannot be made (a file stands in its place): the text still comes back.
    fs::remove_all(root / "tmp");
    // A plain file where a folder is needed makes creating "tmp/whisper-segments" fail whatever
    // rights the test runs with.
    write_all(root / "tmp", "a file, not a folder");
    auto got = pcm("ijkl");
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->text, "still here");
    EXPECT_TRUE(fs::is_empty(tmp));
}

// Client and promise are held by the coroutine itself, because the spawned task can outlive the
// function that started it. The promise is fulfilled only when the transcription returns; a task
// stopped before that leaves it unset.
boost::asio::awaitable<void> transcribe_into(LocalWhisperClient client,
                                             std::shared_ptr<std::promise<Result<WhisperTranscript>>> answer) {
    answer->set_value(co_await client.transcribe_pcm(std::string("\x10\x00", 2), 16000, WhisperPass::transcribe));
}

// A segment's file is written on the pool: a temporary folder that stops answering holds up
// that segment alone, never the runtime's one I/O thread.
TEST_F(WhisperPeerTest, AHeldSegmentWriteHoldsNoIOThread) {
    SavedEnv env({"TMPDIR"});
    const fs::path tmp = root / "tmp-system";
    fs::create_directories(tmp);
    env.set("TMPDIR", tmp.string());
    peer.on("POST", "/inference", PeerResponse::json(200, R"({"text":"after the hold"})"));
    AsyncRuntime one{1, 2};
    testing::DiskHolds holds;
    holds.hold(testing::DiskCall::write_segment);
    auto answer = std::make_shared<std::promise<Result<WhisperTranscript>>>();
    auto transcript = answer->get_future();
    one.spawn(transcribe_into(LocalWhisperClient(root, config, PoolShare(one.blocking_pool(), 2), timeout), answer));
    // The write must really be stuck before the next check, or that check could pass simply
    // because the write had not begun.
    ASSERT_TRUE(holds.wait_for_held(testing::DiskCall::write_segment));
    // With a single I/O thread another task can run only if the held write is not occupying it.
    EXPECT_TRUE(testkit::runs_a_task_within(one, 10s));
    holds.release();
    ASSERT_EQ(transcript.wait_for(30s), std::future_status::ready);
    auto got = transcript.get();
    ASSERT_TRUE(got) << got.error().full();
    EXPECT_EQ(got->text, "after the hold");
    EXPECT_TRUE(fs::is_empty(tmp));
    one.shutdown();
}

// A transcription that is stopped leaves no recording of the speaker in the temporary
// folder, wherever it is stopped: while its write waits on the disk (the write ends later on
// the pool, after its waiter has gone), and while the recognition server works on it with
// the pool ending before the removal's turn.
TEST_F(WhisperPeerTest, AStoppedTranscriptionLeavesNoRecordingBehind) {
    SavedEnv env({"TMPDIR"});
    // Each case writes into a temporary folder of its own.
    fs::path tmp;
    // Works between cases because TMPDIR is looked up when a segment's folder is created, not once
    // per process.
    auto temporary_folder = [&](const char* name) {
        tmp = root / name;
        fs::create_directories(tmp);
        env.set("TMPDIR", tmp.string());
    };
    auto transcribe = [&](AsyncRuntime& async) {
        auto answer = std::make_shared<std::promise<Result<WhisperTranscript>>>();
        return async.spawn(
            transcribe_into(LocalWhisperClient(root, config, PoolShare(async.blocking_pool(), 2), timeout), answer));
    };
    {
        SCOPED_TRACE("stopped while its write is held");
        temporary_folder("tmp-held-write");
        AsyncRuntime async{1, 2};
        testing::DiskHolds holds;
        holds.hold(testing::DiskCall::write_segment);
        const TaskHandle task = transcribe(async);
        ASSERT_TRUE(holds.wait_for_held(testing::DiskCall::write_segment));
        task.abort();
        // The task ends while its write is still held, so stopping does not wait for the disk. The
        // removal is then left to the pool.
        EXPECT_TRUE(async.block_on(task.join()).is_aborted());
        holds.release();
        // Nobody is left to wait for the write, so the test can only poll until the pool has
        // finished it and removed the folder.
        EXPECT_TRUE(testing::poll_until([&] { return fs::is_empty(tmp); }, 10s));
    }
    {
        SCOPED_TRACE("stopped while the server works on it, the pool ending before the removal");
        temporary_folder("tmp-pool-ends");
        peer.on("POST", "/inference", [] {
            PeerResponse held = PeerResponse::json(200, R"({"text":"too late"})");
            held.hold = true;
            return held;
        }());
        // Held by pointer so that the runtime can be destroyed in the middle of the test, before
        // the folder is checked. The single pool thread is what lets one blocking job hold up the
        // removal.
        auto async = std::make_unique<AsyncRuntime>(1, 1);
        const std::size_t sent_before = inference_requests().size();
        const TaskHandle task = transcribe(*async);
        ASSERT_TRUE(testing::poll_until([&] { return inference_requests().size() > sent_before; }, 10s));
        // Proves that the recording is on disk at this moment; without it the final check would
        // also pass if nothing had been written.
        ASSERT_FALSE(fs::is_empty(tmp));
        // The pool's one thread is taken, so the removal that the stop hands it waits its turn.
        std::promise<void> taken;
        std::promise<void> let_go;
        boost::asio::post(async->blocking_pool(), [&taken, go = let_go.get_future().share()] {
            taken.set_value();
            go.wait();
        });
        // Only once the blocker occupies the thread is the task stopped; otherwise the removal
        // might run first and the case would test nothing.
        taken.get_future().wait();
        task.abort();
        EXPECT_TRUE(async->block_on(task.join()).is_aborted());
        // The order matters: the pool is stopped while its thread is still blocked, so the waiting
        // removal does not get its turn. Letting the blocker go first could allow it to run
        // normally.
        async->blocking_pool().stop();
        let_go.set_value();
        // Destroying the runtime joins the pool and discards the jobs still queued, so the folder
        // has to be empty straight afterwards, without polling. It also ends the blocker's use of
        // the two local promises before they go out of scope.
        async.reset();
        peer.release_held();
        EXPECT_TRUE(fs::is_empty(tmp));
    }
}

// ---- starting the server ----

class WhisperStartTest : public ::testing::Test {
protected:
    // The port is read before the peer is stopped and stays free only as long as no other program
    // takes it.
    void SetUp() override {
        root = fresh_temp_dir("halyard-whisper-start");
        // A port nobody listens on: bound, then closed.
        FakePeer closed;
        port = closed.port();
        closed.stop();
        config.server_port = port;
        config.server_timeout_seconds = 0;  // one second
        write_all(root / "models/whisper/ggml-large-v3.bin", "model");
    }
    void TearDown() override { fs::remove_all(root); }
    // Writes the audio file first, so that a failure comes from starting the server and not from a
    // missing recording.
    Result<WhisperTranscript> run() {
        write_all(root / "a.wav", "x");
        LocalWhisperClient client(root, config, PoolShare(async.blocking_pool(), 2));
        return async.block_on(client.transcribe_file(root / "a.wav", WhisperPass::transcribe));
    }

    AsyncRuntime async{2};
    fs::path root;
    WhisperConfig config;
    std::uint16_t port = 0;
};

// Goes through the conditions in the order the client checks them: autostart, executable, model,
// then the start itself. Each step repairs the one before, so the next error can show.
TEST_F(WhisperStartTest, WhatIsMissingBeforeAStart) {
    const std::string base = fmt::format("http://127.0.0.1:{}", port);
    config.server_autostart = false;
    auto off = run();
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message(), "whisper-server is not running at " + base);

    config.server_autostart = true;
    SavedEnv env({"PATH"});
    // This folder does not exist yet, so the search must also cope with a PATH entry that is
    // missing.
    env.set("PATH", (root / "bin").string());
    auto no_exe = run();
    ASSERT_FALSE(no_exe);
    EXPECT_EQ(no_exe.error().message(), "whisper-server executable not found: whisper-server");

    config.server_executable = "sub/whisper-server";  // a folder part: looked up under PATH in full
    write_all(root / "bin" / "sub" / "whisper-server", "");
    config.model_path = "models/none.bin";
    auto no_model = run();
    ASSERT_FALSE(no_model);
    EXPECT_EQ(no_model.error().message(), "Whisper model not found: " + (root / "models/none.bin").string());

    // Found but not runnable (no execute right): the system's error under "spawning whisper-server".
    config.model_path = "models/whisper/ggml-large-v3.bin";
    auto no_spawn = run();
    ASSERT_FALSE(no_spawn);
    EXPECT_EQ(no_spawn.error().message(), "spawning whisper-server");
    EXPECT_EQ(no_spawn.error().root_cause(), "Permission denied (os error 13)");
}

TEST_F(WhisperStartTest, StartsTheServerWithTheArgumentsAndNoDescriptorOfOurs) {
    // The "server" records what it was given and which descriptors it holds, then exits
    // without ever answering, so the wait runs out.
    const fs::path exe = root / "bin" / "fake-whisper-server";
    // The records go next to the script, found through $0. Field 6 of /proc/PID/stat is the
    // session id; cutting at blanks works because the script's name contains none.
    write_all(exe, "#!/bin/sh\n"
                   "out=\"$(dirname \"$0\")\"\n"
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/args.txt\"\n"
                   "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$out/fds.txt\"\n"
                   "cut -d' ' -f6 /proc/$$/stat > \"$out/sid.txt\"\n");
    fs::permissions(exe, fs::perms::owner_all);
    config.server_executable = exe.string();
    config.language = "pl";

    // Descriptors of ours without close-on-exec: a listening socket and an open log file.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // Listening on an unbound socket makes the system choose a free port, so no bind is needed.
    ASSERT_EQ(::listen(listener, 1), 0);
    const int log_fd = ::open((root / "program.log").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(log_fd, 0);
    char link[256] = {};
    // readlink adds no terminating zero; the zeroed array and the size less one provide it. The
    // link text names the socket itself, which is what must be compared, since the child may use
    // the same descriptor number for something else.
    ASSERT_GT(::readlink(fmt::format("/proc/self/fd/{}", listener).c_str(), link, sizeof link - 1), 0);
    const std::string listener_link = link;

    const auto started = std::chrono::steady_clock::now();
    auto got = run();
    const auto waited = std::chrono::steady_clock::now() - started;
    ::close(listener);
    ::close(log_fd);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), fmt::format("Timed out waiting for whisper-server at http://127.0.0.1:{}", port));
    // The script exits almost at once, yet the full second passes: the client keeps probing until
    // its deadline and does not take the end of the process as an answer.
    EXPECT_GE(waited, 1s);

    // The script writes its records during that one-second wait, so they can be read as soon as
    // the call returns. One argument per line also shows that each was passed separately and in
    // this order.
    EXPECT_EQ(read_all(root / "bin" / "args.txt"),
              fmt::format("--host\n127.0.0.1\n--port\n{}\n-m\n{}\n-l\npl\n-nt\n", port,
                          (root / "models/whisper/ggml-large-v3.bin").string()));
    const std::string fds = read_all(root / "bin" / "fds.txt");
    EXPECT_EQ(fds.find(listener_link), std::string::npos) << fds;
    EXPECT_EQ(fds.find("program.log"), std::string::npos) << fds;
    // In a session of its own, so a Ctrl-C meant for the program does not end it.
    EXPECT_NE(std::stol(read_all(root / "bin" / "sid.txt")), static_cast<long>(::getsid(0)));
}

}  // namespace
}  // namespace halyard
