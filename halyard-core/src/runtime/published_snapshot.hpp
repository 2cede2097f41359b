#pragma once
// A published caption snapshot, shared by every consumer (caption sockets, relay, log);
// its JSON text is written at most once, by whichever thread asks first.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "captions/captions.hpp"

namespace halyard {

class PublishedSnapshot {
public:
    explicit PublishedSnapshot(CaptionSnapshot snapshot) : snapshot_(std::move(snapshot)) {}
    const CaptionSnapshot& snapshot() const { return snapshot_; }
    const std::string& json() const {
        std::call_once(once_, [this] { json_ = snapshot_.to_json_text(); });
        return json_;
    }

private:
    CaptionSnapshot snapshot_;
    mutable std::once_flag once_;
    mutable std::string json_;
};
using SnapshotPtr = std::shared_ptr<const PublishedSnapshot>;

}  // namespace halyard
