#pragma once
// Lists of caption segments that snapshots copy often and whose elements never change
// once added, and the written forms the caption state keeps of growing texts.
//
// `SegmentList` stores its segments in blocks of `block_size`, each with the JSON text of
// its segments; copies share the blocks, so copying a list of a long session costs a
// handful of pointer copies, and writing it as JSON is one append per block. A shared block
// is never changed: appending to a list whose last block is shared copies that block first.
// A list is a value like any other: not thread-safe itself, but copies may be used and
// dropped on other threads while the original goes on growing.
//
//     SegmentList list{segment_a};
//     SegmentList copy = list;   // shares the block
//     list.push_back(segment_b); // copies the last block; `copy` still holds one segment
//     std::string out;
//     list.write_json(out);      // [{"text":...},{"text":...}]
//
// `GrowingText` is a text that only grows, held by one owner (the caption state), whose
// written prefix readers on other threads may hold on to as a `TextPrefix`. `JsonTextCache`
// pairs a text with its JSON string form, for writers that check it still matches.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_util.hpp"

namespace halyard {

// One recognised or translated piece of text. The times are passed on as the realtime
// service sent them, never interpreted.
struct CaptionSegment {
    std::string text;
    std::optional<std::string> language;
    std::optional<std::int64_t> start_time;
    std::optional<std::int64_t> end_time;

    bool operator==(const CaptionSegment&) const = default;

    // Reads one transcript item of a realtime message; members of the wrong type count as
    // absent, and a missing language falls back to `default_language`.
    static CaptionSegment from_json(const Json& item, std::string_view default_language);
};

// A segment's JSON object ("text", "language", "start_time", "end_time"; null when absent).
void write_segment_json(std::string& out, const CaptionSegment& segment);

class SegmentList {
    struct Block;

public:
    static constexpr std::size_t block_size = 64;

    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = CaptionSegment;
        using difference_type = std::ptrdiff_t;
        using pointer = const CaptionSegment*;
        using reference = const CaptionSegment&;

        const_iterator() = default;
        reference operator*() const { return (*list_)[index_]; }
        pointer operator->() const { return &(*list_)[index_]; }
        const_iterator& operator++() {
            ++index_;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++index_;
            return old;
        }
        bool operator==(const const_iterator& o) const { return index_ == o.index_; }

    private:
        friend class SegmentList;
        const_iterator(const SegmentList* list, std::size_t index) : list_(list), index_(index) {}
        const SegmentList* list_ = nullptr;
        std::size_t index_ = 0;
    };
    using iterator = const_iterator;
    using value_type = CaptionSegment;
    using size_type = std::size_t;

    SegmentList() = default;
    SegmentList(const std::vector<CaptionSegment>& segments);  // NOLINT: a list converts freely
    SegmentList(std::initializer_list<CaptionSegment> segments);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const CaptionSegment& operator[](std::size_t i) const;
    const CaptionSegment& back() const { return (*this)[size_ - 1]; }
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

    void push_back(CaptionSegment segment);
    void clear();
    bool contains(const CaptionSegment& segment) const;

    // The JSON array of the segments, as the JSON library writes it.
    void write_json(std::string& out) const;
    // The length of that text.
    std::size_t json_size() const;

    bool operator==(const SegmentList& other) const;

private:
    std::vector<std::shared_ptr<Block>> blocks_;
    std::size_t size_ = 0;
};

// Where the segments of one growing `SegmentList` sit, by a hash of all four fields, so
// that its owner finds a repeat without searching the whole list: a realtime message may
// conclude tens of thousands of segments, each of which is checked against the list.
// Only the owner's list is indexed; copies of it are not.
class SegmentIndex {
public:
    // Whether `list`, every segment of which went through add(), holds `segment`.
    bool contains(const SegmentList& list, const CaptionSegment& segment) const;
    // Records the last segment of `list`, just appended.
    void add(const SegmentList& list);
    void clear() { at_.clear(); }

private:
    static std::size_t hash(const CaptionSegment& segment);
    std::unordered_multimap<std::size_t, std::size_t> at_;  // hash -> index in the list
};

// The bytes [0, size) of a `GrowingText`, kept alive by whoever holds this.
class TextPrefix {
public:
    TextPrefix() = default;
    TextPrefix(std::shared_ptr<const char[]> data, std::size_t size) : data_(std::move(data)), size_(size) {}
    std::string_view view() const { return {data_.get(), size_}; }

private:
    std::shared_ptr<const char[]> data_;
    std::size_t size_ = 0;
};

// A text that only grows. The bytes a `share()` handed out are never written again: growing
// writes behind them, or into a new buffer once the old one is full.
class GrowingText {
public:
    void append(std::string_view piece);
    void clear();
    std::string_view view() const { return {data_.get(), size_}; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    TextPrefix share() const { return {data_, size_}; }

private:
    std::shared_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// A text and its JSON string form without the quotation marks, as the caption state wrote
// them. Snapshot writers use it only for the very text it was made from; any two caches
// compare equal, as they only stand for the text beside them.
class JsonTextCache {
public:
    JsonTextCache() = default;
    JsonTextCache(TextPrefix text, TextPrefix json)
        : text_(std::move(text)), json_(std::move(json)), present_(true) {}

    // Writes `text` as a JSON string, from the cache when it was made from that text.
    void write(std::string& out, std::string_view text) const;

    bool operator==(const JsonTextCache&) const { return true; }

private:
    TextPrefix text_;
    TextPrefix json_;
    bool present_ = false;
};

}  // namespace halyard
