/*
 * Encodes a segment as JSON when it is appended, so that writing a list later just joins ready
 * text. Sharing rests on one rule, that bytes and blocks others can see stay as they are:
 * push_back() clones a shared last block, and GrowingText writes behind what it handed out or into
 * a new buffer. SegmentIndex holds positions in a list, not segments, so its owner must call add()
 * after each push_back() and clear both together.
 */
#include "captions/segment_list.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/json_text.hpp"

namespace halyard {

namespace {

inline void write_optional_int(std::string& out, const std::optional<std::int64_t>& v) {
    if (v) write_json_int(out, *v);
    else out += "null";
}

}  // namespace

void write_segment_json(std::string& out, const CaptionSegment& s) {
    out += "{\"text\":";
    write_json_string(out, s.text);
    out += ",\"language\":";
    if (s.language) write_json_string(out, *s.language);
    else out += "null";
    out += ",\"start_time\":";
    write_optional_int(out, s.start_time);
    out += ",\"end_time\":";
    write_optional_int(out, s.end_time);
    out += '}';
}

// ---- SegmentList ----

struct SegmentList::Block {
    std::vector<CaptionSegment> items;
    std::string json;  // the items' JSON objects separated by ","
};

SegmentList::SegmentList(const std::vector<CaptionSegment>& segments) {
    for (const auto& s : segments) push_back(s);
}

SegmentList::SegmentList(std::initializer_list<CaptionSegment> segments) {
    for (const auto& s : segments) push_back(s);
}

// Works because the blocks before the last are full: index 130 is item 2 of block 2. The index is
// not checked.
const CaptionSegment& SegmentList::operator[](std::size_t i) const {
    return blocks_[i / block_size]->items[i % block_size];
}

void SegmentList::push_back(CaptionSegment segment) {
    if (blocks_.empty() || blocks_.back()->items.size() == block_size) {
        blocks_.push_back(std::make_shared<Block>());
    } else if (blocks_.back().use_count() != 1) {
        // Copies of this list hold the block: they keep it as it is.
        blocks_.back() = std::make_shared<Block>(*blocks_.back());
    } else {
        // The last other holder may have let go on another thread just now: see its reads
        // finished before the block is written.
        std::atomic_thread_fence(std::memory_order_acquire);
    }
    Block& b = *blocks_.back();
    if (!b.items.empty()) b.json += ',';
    // Must come before the push below, which moves the strings out of `segment`.
    write_segment_json(b.json, segment);
    b.items.push_back(std::move(segment));
    ++size_;
}

void SegmentList::clear() {
    blocks_.clear();
    size_ = 0;
}

bool SegmentList::contains(const CaptionSegment& segment) const {
    for (const auto& b : blocks_)
        if (std::find(b->items.begin(), b->items.end(), segment) != b->items.end()) return true;
    return false;
}

// ---- SegmentIndex ----

std::size_t SegmentIndex::hash(const CaptionSegment& s) {
    // An absent field mixes in a constant instead of being skipped. Collisions do no harm, since
    // contains() compares the segments themselves.
    std::size_t h = std::hash<std::string_view>{}(s.text);
    auto mix = [&h](std::size_t v) { h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2); };
    mix(s.language ? std::hash<std::string_view>{}(*s.language) : 0x5a5a5a5aull);
    mix(s.start_time ? std::hash<std::int64_t>{}(*s.start_time) : 0x1234567ull);
    mix(s.end_time ? std::hash<std::int64_t>{}(*s.end_time) : 0x7654321ull);
    return h;
}

bool SegmentIndex::contains(const SegmentList& list, const CaptionSegment& segment) const {
    const auto [from, to] = at_.equal_range(hash(segment));
    for (auto it = from; it != to; ++it)
        if (list[it->second] == segment) return true;
    return false;
}

void SegmentIndex::add(const SegmentList& list) { at_.emplace(hash(list.back()), list.size() - 1); }

void SegmentList::write_json(std::string& out) const {
    out.reserve(out.size() + json_size());
    out += '[';
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
        if (k) out += ',';
        out += blocks_[k]->json;
    }
    out += ']';
}

std::size_t SegmentList::json_size() const {
    // Two brackets and a comma between blocks, so three blocks add 4. The check for an empty list
    // keeps size() - 1 from wrapping around.
    std::size_t n = 2 + (blocks_.empty() ? 0 : blocks_.size() - 1);
    for (const auto& b : blocks_) n += b->json.size();
    return n;
}

bool SegmentList::operator==(const SegmentList& other) const {
    if (size_ != other.size_) return false;
    // Equal sizes mean equally many blocks, filled alike. A block that both lists share needs no
    // look at its items.
    for (std::size_t k = 0; k < blocks_.size(); ++k)
        if (blocks_[k] != other.blocks_[k] && blocks_[k]->items != other.blocks_[k]->items) return false;
    return true;
}

// ---- GrowingText ----

void GrowingText::append(std::string_view piece) {
    if (piece.empty()) return;
    if (capacity_ - size_ < piece.size()) {
        // Readers may still hold the old buffer: the new one starts as a copy of it.
        const std::size_t capacity = std::max({capacity_ * 2, size_ + piece.size(), std::size_t{256}});
        std::shared_ptr<char[]> data(new char[capacity]);
        if (size_) std::memcpy(data.get(), data_.get(), size_);
        data_ = std::move(data);
        capacity_ = capacity;
    }
    std::memcpy(data_.get() + size_, piece.data(), piece.size());
    size_ += piece.size();
}

void GrowingText::clear() {
    // The buffer is let go, not reused, as readers may still hold it. With capacity 0 the next
    // append allocates a new one.
    data_.reset();
    size_ = 0;
    capacity_ = 0;
}

// ---- JsonTextCache ----

void JsonTextCache::write(std::string& out, std::string_view text) const {
    // Sizes are compared first, so memcmp stays within both texts; an empty text skips it because
    // its pointer may be null. A mismatch falls through to a fresh encoding.
    if (present_ && text.size() == text_.view().size() &&
        (text.empty() || std::memcmp(text.data(), text_.view().data(), text.size()) == 0)) {
        const std::string_view json = json_.view();
        out.reserve(out.size() + json.size() + 2);
        out += '"';
        out.append(json);
        out += '"';
        return;
    }
    write_json_string(out, text);
}

}  // namespace halyard
