// Cost of publishing one caption change late in a long session: every change builds a full
// snapshot (all final segments of every language since the last clear) and writes its JSON.
// Sessions of 1, 30 and 120 minutes of speech at about 150 words a minute, in segments of
// 8 to 16 words, with 1 and 5 target languages.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "captions.hpp"
#include "overlay_stream.hpp"

namespace {

using namespace halyard;

const std::vector<std::string> kLanguages = {"en-US", "de", "fr", "es", "it"};

const std::vector<std::vector<std::string>> kVocabulary = {
    {"the", "speaker", "said", "that", "our", "new", "results", "show", "a", "clear", "improvement", "in",
     "energy", "storage", "and", "we", "expect", "further", "progress", "next", "year", "with", "partners",
     "across", "Europe", "market", "research", "students", "university", "question"},
    {"der", "Redner", "sagte", "dass", "unsere", "neuen", "Ergebnisse", "eine", "deutliche", "Verbesserung",
     "bei", "Energiespeichern", "zeigen", "und", "wir", "erwarten", "weitere", "Fortschritte", "im",
     "nächsten", "Jahr", "mit", "Partnern", "in", "ganz", "Europa", "Märkte", "Forschung", "Studierende",
     "Frage"},
    {"l'orateur", "a", "dit", "que", "nos", "nouveaux", "résultats", "montrent", "une", "nette",
     "amélioration", "du", "stockage", "d'énergie", "et", "nous", "attendons", "d'autres", "progrès",
     "l'année", "prochaine", "avec", "des", "partenaires", "en", "Europe", "marché", "recherche",
     "étudiants", "question"},
    {"el", "orador", "dijo", "que", "nuestros", "nuevos", "resultados", "muestran", "una", "clara", "mejora",
     "en", "el", "almacenamiento", "de", "energía", "y", "esperamos", "más", "avances", "el", "próximo",
     "año", "con", "socios", "en", "Europa", "mercado", "investigación", "pregunta"},
    {"il", "relatore", "ha", "detto", "che", "i", "nostri", "nuovi", "risultati", "mostrano", "un", "chiaro",
     "miglioramento", "nell'accumulo", "di", "energia", "e", "ci", "aspettiamo", "ulteriori", "progressi",
     "il", "prossimo", "anno", "con", "partner", "in", "Europa", "università", "domanda"},
};
const std::vector<std::string> kSourceWords = {
    "prelegent", "powiedział", "że", "nasze", "nowe", "wyniki", "pokazują", "wyraźną", "poprawę", "w",
    "magazynowaniu", "energii", "i", "oczekujemy", "dalszych", "postępów", "w", "przyszłym", "roku", "z",
    "partnerami", "z", "całej", "Europy", "rynek", "badania", "studenci", "uczelnia", "pytanie", "źródło"};

std::string sentence(std::mt19937& rng, const std::vector<std::string>& words, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += words[rng() % words.size()];
        if (i + 1 < n && rng() % 9 == 0) out += ',';
    }
    out += (rng() % 6 == 0) ? "?" : ".";
    return out;
}

// A state as it stands after `minutes` of realtime speech translation into `languages`.
CaptionState make_session(int minutes, int languages) {
    std::vector<std::string> targets(kLanguages.begin(), kLanguages.begin() + languages);
    CaptionState state(CaptionsConfig{}, "pl", targets, 1765872000.0);
    state.set_mode("deepl_voice_mic");
    state.set_status("listening", std::string("live"), 1765872000.0);
    std::mt19937 rng(42);
    const long total_words = 150L * minutes;
    std::vector<int> lengths;
    for (long w = 0; w < total_words;) {
        const int n = 8 + static_cast<int>(rng() % 9);
        lengths.push_back(n);
        w += n;
    }
    // One message per side carrying every concluded segment, so the set-up stays cheap.
    Json source_items = Json::array();
    std::vector<Json> target_items(languages, Json::array());
    std::int64_t t = 0;
    for (int n : lengths) {
        const std::int64_t end = t + n * 400;
        source_items.push_back({{"text", sentence(rng, kSourceWords, n)}, {"start_time", t}, {"end_time", end}});
        for (int l = 0; l < languages; ++l)
            target_items[l].push_back(
                {{"text", sentence(rng, kVocabulary[l], n)}, {"start_time", t}, {"end_time", end}});
        t = end + 200;
    }
    Json msg = Json::object();
    msg["source_transcript_update"] = {{"language", "pl"}, {"concluded", source_items},
                                       {"tentative", Json::array({{{"text", "i teraz"}}})}};
    state.apply_voice_message(msg, 1765872000.0);
    for (int l = 0; l < languages; ++l) {
        Json m = Json::object();
        m["target_transcript_update"] = {{"language", kLanguages[l]}, {"concluded", target_items[l]},
                                         {"tentative", Json::array({{{"text", "and now"}}})}};
        state.apply_voice_message(m, 1765872000.0);
    }
    state.set_mic_level(0.3f);
    return state;
}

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
        std::string text = dump_json(snap.to_json());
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
    const auto& segments = state.target_final_segments().begin()->second;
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
    const std::string text = join_segment_texts(state.target_final_segments().begin()->second);
    for (auto _ : bm) {
        std::string wrapped = wrap_tail_lines(text, 2, 48);
        benchmark::DoNotOptimize(wrapped.data());
    }
    bm.SetBytesProcessed(static_cast<std::int64_t>(bm.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_WrapDisplayText)->Arg(120)->ArgName("minutes")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
