// Cost of publishing one caption change late in a long session: every change builds a full
// snapshot (all final segments of every language since the last clear) and writes its JSON.
// Sessions of 1, 30 and 120 minutes of speech at about 150 words a minute, in segments of
// 8 to 16 words, with 1 and 5 target languages.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "caption_session.hpp"
#include "captions/captions.hpp"
#include "captions/overlay_stream.hpp"
#include "testkit/snapshot_document.hpp"

namespace {

using namespace halyard;

using halyard::bench::make_session;

void add_counters(benchmark::State& bm, const CaptionState& state, const CaptionSnapshot& snap) {
    bm.counters["json_bytes"] = static_cast<double>(snap.to_json_text().size());
    bm.counters["segments_per_lang"] = static_cast<double>(state.source_final_segments().size());
}

void session_args(benchmark::internal::Benchmark* b) {
    for (int minutes : {1, 30, 120})
        for (int languages : {1, 5}) b->Args({minutes, languages});
    b->ArgNames({"minutes", "languages"})->Unit(benchmark::kMillisecond);
}

// What every published change costs: the snapshot and its JSON text.
void BM_SnapshotAndJson(benchmark::State& bm) {
    const CaptionState state = make_session(static_cast<int>(bm.range(0)), static_cast<int>(bm.range(1)));
    for (auto _ : bm) {
        CaptionSnapshot snap = state.snapshot();
        std::string text = snap.to_json_text();
        benchmark::DoNotOptimize(text.data());
    }
    add_counters(bm, state, state.snapshot());
}
BENCHMARK(BM_SnapshotAndJson)->Apply(session_args);

void BM_SnapshotOnly(benchmark::State& bm) {
    const CaptionState state = make_session(static_cast<int>(bm.range(0)), static_cast<int>(bm.range(1)));
    for (auto _ : bm) {
        CaptionSnapshot snap = state.snapshot();
        benchmark::DoNotOptimize(snap.final_target_en.data());
    }
    add_counters(bm, state, state.snapshot());
}
BENCHMARK(BM_SnapshotOnly)->Apply(session_args);

void BM_JsonTextOnly(benchmark::State& bm) {
    const CaptionState state = make_session(static_cast<int>(bm.range(0)), static_cast<int>(bm.range(1)));
    const CaptionSnapshot snap = state.snapshot();
    for (auto _ : bm) {
        std::string text = snap.to_json_text();
        benchmark::DoNotOptimize(text.data());
    }
    add_counters(bm, state, snap);
}
BENCHMARK(BM_JsonTextOnly)->Apply(session_args);

// The same text through the JSON library's document model, for comparison.
void BM_JsonThroughDocument(benchmark::State& bm) {
    const CaptionState state = make_session(static_cast<int>(bm.range(0)), static_cast<int>(bm.range(1)));
    const CaptionSnapshot snap = state.snapshot();
    for (auto _ : bm) {
        std::string text = dump_json(snapshot_document(snap));
        benchmark::DoNotOptimize(text.data());
    }
    add_counters(bm, state, snap);
}
BENCHMARK(BM_JsonThroughDocument)->Apply(session_args);

// One overlay connection's work per published snapshot: narrow to its language, then page.
void BM_OverlayFrame(benchmark::State& bm) {
    const CaptionState state = make_session(static_cast<int>(bm.range(0)), static_cast<int>(bm.range(1)));
    const CaptionSnapshot snap = state.snapshot();
    OverlayStream stream{CaptionsConfig{}};
    stream.frame(snap.for_language("de"), 0.0, 1765872000.0);
    double now = 0.0;
    for (auto _ : bm) {
        now += 0.1;
        OverlayFrame f = stream.frame(snap.for_language("de"), now, 1765872000.0 + now);
        benchmark::DoNotOptimize(f.snapshot.display_text.data());
    }
    add_counters(bm, state, snap);
}
BENCHMARK(BM_OverlayFrame)->Apply(session_args);

// The two text passes of every line: joining the final segments and wrapping the display.
void BM_JoinFinalText(benchmark::State& bm) {
    const CaptionState state = make_session(static_cast<int>(bm.range(0)), 1);
    const auto& list = state.target_final_segments().begin()->second;
    const std::vector<CaptionSegment> segments(list.begin(), list.end());
    for (auto _ : bm) {
        std::string text = join_segment_texts(segments);
        benchmark::DoNotOptimize(text.data());
    }
    bm.SetBytesProcessed(static_cast<std::int64_t>(bm.iterations()) *
                         static_cast<std::int64_t>(join_segment_texts(segments).size()));
}
BENCHMARK(BM_JoinFinalText)->Arg(120)->ArgName("minutes")->Unit(benchmark::kMicrosecond);

void BM_WrapDisplayText(benchmark::State& bm) {
    const CaptionState state = make_session(static_cast<int>(bm.range(0)), 1);
    const std::string text(state.caption_line(state.target_final_segments().begin()->first).final_text);
    for (auto _ : bm) {
        std::string wrapped = wrap_tail_lines(text, 2, 48);
        benchmark::DoNotOptimize(wrapped.data());
    }
    bm.SetBytesProcessed(static_cast<std::int64_t>(bm.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WrapDisplayText)->Arg(120)->ArgName("minutes")->Unit(benchmark::kMicrosecond);

}  // namespace

// One realtime message that concludes a megabyte of distinct short segments: every one is
// checked against the language's whole list for a repeat, under the caption lock.
void BM_ConcludeManySegmentsInOneMessage(benchmark::State& bm) {
    std::string text = R"({"target_transcript_update":{"language":"en","concluded":[)";
    std::size_t items = 0;
    while (text.size() < 1000000) {
        if (items) text += ',';
        text += R"({"text":"w)" + std::to_string(items++) + R"("})";
    }
    text += "]}}";
    const Json message = Json::parse(text);
    for (auto _ : bm) {
        CaptionState state({}, "pl", {"en"}, 1.0);
        benchmark::DoNotOptimize(state.apply_voice_message(message, 1.0));
    }
    bm.counters["segments"] = static_cast<double>(items);
}
BENCHMARK(BM_ConcludeManySegmentsInOneMessage)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
