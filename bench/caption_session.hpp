/*
 * Builds one repeatable caption state out of made-up speech. make_session draws segment lengths
 * first, then fills them through sentence with words from the source list and the per-language
 * lists, and feeds the result to the state as ordinary voice messages. One generator with a fixed
 * seed runs through it all, so equal arguments give equal text, and an added or moved draw changes
 * what follows. The language and vocabulary tables are matched by index and must keep the same
 * order.
 */
#pragma once
// A caption state as it stands after a realtime session of a given length: about 150
// words a minute, in segments of 8 to 16 words, into 1 to 5 target languages. Shared by
// the benchmarks that measure costs that grow with the session.

#include <random>
#include <string>
#include <vector>

#include "captions/captions.hpp"

namespace halyard::bench {

inline const std::vector<std::string> session_languages = {"en-US", "de", "fr", "es", "it"};

inline const std::vector<std::vector<std::string>> vocabulary = {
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
// Words standing twice, such as "w" and "z", are drawn twice as often as the others.
inline const std::vector<std::string> source_words = {
    "prelegent", "powiedział", "że", "nasze", "nowe", "wyniki", "pokazują", "wyraźną", "poprawę", "w",
    "magazynowaniu", "energii", "i", "oczekujemy", "dalszych", "postępów", "w", "przyszłym", "roku", "z",
    "partnerami", "z", "całej", "Europy", "rynek", "badania", "studenci", "uczelnia", "pytanie", "źródło"};

// Needs a non-empty word list, since its size is the divisor. With n = 0 only the closing mark
// comes back.
inline std::string sentence(std::mt19937& rng, const std::vector<std::string>& words, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += words[rng() % words.size()];
        // A comma follows about one word in nine but not the last, where it would meet the closing
        // mark.
        if (i + 1 < n && rng() % 9 == 0) out += ',';
    }
    out += (rng() % 6 == 0) ? "?" : ".";
    return out;
}

// A state as it stands after `minutes` of realtime speech translation into `languages`.
inline CaptionState make_session(int minutes, int languages) {
    // Takes the first entries of the table: 1 gives en-US alone, 5 gives all. A count outside 0 to
    // 5 would run past both tables.
    std::vector<std::string> targets(session_languages.begin(), session_languages.begin() + languages);
    CaptionState state(CaptionsConfig{}, "pl", targets, 1765872000.0);
    state.set_mode("deepl_voice_mic");
    state.set_status("listening", std::string("live"), 1765872000.0);
    std::mt19937 rng(42);
    const long total_words = 150L * minutes;
    std::vector<int> lengths;
    // Lengths run from 8 + 0 to 8 + 8 words and average 12, so 120 minutes, or 18000 words, make
    // about 1500 segments. The last segment may overshoot the total by up to 15 words. Drawn
    // before any text, the lengths do not depend on the number of languages.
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
        // In milliseconds, 400 a word is 150 words a minute. A segment of 10 words starting at 0
        // ends at 4000, and the next starts at 4200. Source and translations of a segment share
        // these times.
        const std::int64_t end = t + n * 400;
        source_items.push_back({{"text", sentence(rng, source_words, n)}, {"start_time", t}, {"end_time", end}});
        for (int l = 0; l < languages; ++l)
            target_items[l].push_back(
                {{"text", sentence(rng, vocabulary[l], n)}, {"start_time", t}, {"end_time", end}});
        t = end + 200;
    }
    Json msg = Json::object();
    // The tentative item leaves an unfinished phrase beside the concluded segments, as in a
    // session still running.
    msg["source_transcript_update"] = {{"language", "pl"}, {"concluded", source_items},
                                       {"tentative", Json::array({{{"text", "i teraz"}}})}};
    state.apply_voice_message(msg, 1765872000.0);
    for (int l = 0; l < languages; ++l) {
        Json m = Json::object();
        m["target_transcript_update"] = {{"language", session_languages[l]}, {"concluded", target_items[l]},
                                         {"tentative", Json::array({{{"text", "and now"}}})}};
        state.apply_voice_message(m, 1765872000.0);
    }
    state.set_mic_level(0.3f);
    return state;
}

}  // namespace halyard::bench
