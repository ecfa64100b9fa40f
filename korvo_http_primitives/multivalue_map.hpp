#pragma once

// The header multi-map of a response: text keys to ordered lists of text values, kept sorted.
//
//     MultiValueMap headers;
//     headers.add("Content-Type", "application/json");
//     headers.add("Accept", "a");
//     headers.add("Accept", "b");
//     headers.keys();              // {"Accept", "Content-Type"}
//     headers.getAll("Accept");    // {"a", "b"}

#include "korvo_http_primitives/optional.hpp"

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace korvo_http_primitives::multivalue_map {

/// A map from text key to a list of text values.
///
/// Rules every operation keeps: entries are sorted by key, comparing keys as unsigned bytes
/// (no case folding, no locale: "Accept" < "Accept-Encoding" < "accept"); keys are unique under
/// exact byte equality, so two spellings of one header name are two entries; a key's values stay
/// in the order they were added, duplicates included; and an entry never has zero values.
/// `opIndex()` hands out the entry list itself, and what a caller changes through it is not
/// checked against these rules.
///
/// Lookups are a binary search; a new key costs a re-sort, which suits the handful of headers
/// of one response (use `Builder` for many keys). A plain value with no lock: one thread at a
/// time.
class MultiValueMap {
public:
    struct Entry {
        std::string key;
        std::vector<std::string> values;

        /// `"key": "v1", "v2"`, nothing escaped. Throws `platform::Exception` when a value is not
        /// well-formed UTF-8.
        std::string toString() const;

        friend bool operator==(const Entry&, const Entry&) = default;
    };

    class Builder;

    /// Position of the key's entry, or -1.
    std::int64_t indexOf(std::string_view key) const;
    /// A copy of the key's entry; empty for an absent key.
    optional::Optional<Entry> getEntry(std::string_view key) const;
    /// The number of distinct keys.
    std::uint64_t length() const noexcept { return entries.size(); }
    bool contains(std::string_view key) const { return indexOf(key) != -1; }
    /// Every key, in map order.
    std::vector<std::string> keys() const;
    /// A copy of the key's values in the order added; empty for an absent key.
    std::vector<std::string> getAll(std::string_view key) const;
    /// The key's first value; empty for an absent key.
    optional::Optional<std::string> getFirst(std::string_view key) const;

    /// Appends `value` to an existing key's values, or inserts the key at its sorted place.
    void add(std::string key, std::string value);
    void clear() noexcept { entries.clear(); }
    /// Removes the key with all its values; an absent key changes nothing.
    void remove(std::string_view key);

    /// One pair per entry, each list a copy.
    std::unordered_map<std::string, std::vector<std::string>> asAssociativeArray() const;
    /// `add` for every value of every key; a key with an empty list gives no entry.
    static MultiValueMap
    fromAssociativeArray(const std::unordered_map<std::string, std::vector<std::string>>& aa);
    static MultiValueMap
    fromAssociativeArray(const std::unordered_map<std::string, std::string>& aa);

    /// The entry list itself, without a copy.
    std::vector<Entry>& opIndex() noexcept { return entries; }
    const std::vector<Entry>& opIndex() const noexcept { return entries; }

    /// The key's first value. Throws `platform::Exception` "No values exist for key <key>." for
    /// an absent key.
    std::string operator[](std::string_view key) const;

    /// Calls `visitor(key, value)` for every value of every entry, in map order. The first
    /// non-zero result ends the walk and is returned; otherwise the result is 0.
    template <typename Visitor>
    requires std::invocable<Visitor&, const std::string&, const std::string&> std::int32_t
    opApply(Visitor&& visitor)
    const {
        for (const Entry& entry : entries) {
            for (const std::string& value : entry.values) {
                if (std::int32_t result = visitor(entry.key, value); result != 0) {
                    return result;
                }
            }
        }
        return 0;
    }

    /// The entries in map order, for a range-for.
    std::vector<Entry>::const_iterator begin() const noexcept { return entries.begin(); }
    std::vector<Entry>::const_iterator end() const noexcept { return entries.end(); }

    /// The entries' text forms in map order, one line feed between them. Throws like
    /// `Entry::toString`.
    std::string toString() const;

    friend bool operator==(const MultiValueMap&, const MultiValueMap&) = default;

private:
    void sortEntries();

    std::vector<Entry> entries;
};

/// Collects entries in the order their keys first appear and sorts them once, in `build`.
class MultiValueMap::Builder {
public:
    /// Appends `value` to the key's values, or appends a new entry for a new key.
    Builder& add(std::string key, std::string value);
    /// Position of the key among the collected entries (a linear search), or -1.
    std::int64_t indexOf(std::string_view key) const;
    /// Sorts the collected entries by key and hands the map over; the builder is left empty.
    MultiValueMap build();

private:
    MultiValueMap m;
};

} // namespace korvo_http_primitives::multivalue_map
