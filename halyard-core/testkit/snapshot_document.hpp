#pragma once
// The caption snapshot as a JSON document, built member by member with the JSON library:
// the oracle the tests hold the snapshot's own text writer against.

#include "base/json_util.hpp"
#include "captions/captions.hpp"

namespace halyard {

Json snapshot_document(const CaptionSnapshot& snapshot);

}  // namespace halyard
