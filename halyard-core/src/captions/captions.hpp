#pragma once
// The captions module's front header: the caption state of the running session and the
// snapshot every caption consumer receives, with the text passes both share with the
// overlay stream. Include it, or the one header of the type a file uses:
//
//     caption_state.hpp       CaptionState: segments, statuses and languages, and the
//                             reading of realtime messages into them
//     caption_snapshot.hpp    CaptionSnapshot, its lines and its JSON text
//     overlay_frame_text.hpp  the pieces an overlay frame's JSON text is made of
//     final_text.hpp          FinalText: a joined final text kept as segments arrive
//     caption_text.hpp        joining segment texts and wrapping them into lines
//     segment_list.hpp        SegmentList, the shared segment blocks
//     overlay_stream.hpp      OverlayStream: paging for one overlay view (not included here)
//     translation_log.hpp     the per-session translation log (not included here)
//
// Threading: a CaptionState is not thread-safe; its owner (the runtime) serialises every
// call. The snapshots it returns are plain values that may be copied, read and dropped on
// any thread, while the state goes on.
//
//     CaptionState state(settings.captions, "pl", {"en-GB", "de"});
//     CaptionSnapshot snap = state.apply_voice_message(message);  // one realtime message
//     std::string json = snap.to_json_text();                     // what consumers receive
//     CaptionSnapshot de = snap.for_language("de");               // "de" as the primary line

#include "captions/caption_snapshot.hpp"
#include "captions/caption_state.hpp"
#include "captions/caption_text.hpp"
#include "captions/final_text.hpp"
#include "captions/overlay_frame_text.hpp"
#include "captions/segment_list.hpp"
