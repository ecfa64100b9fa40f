/*
 * Keeps response headers as a vector of entries sorted by key, so lookups are binary searches.
 * `add` inserts a new key at its sorted place, while the builder appends unsorted, searches
 * linearly and sorts once in `build`. The lookups go through `indexOf` and depend on that order
 * and on every entry having at least one value. Text output checks the values as UTF-8 first.
 */
#include "korvo_http_primitives/multivalue_map.hpp"

#include "platform/exception.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

namespace korvo_http_primitives::multivalue_map {
namespace {

/// Well-formed UTF-8 as RFC 3629 defines it: shortest forms only, no surrogates, nothing
/// above U+10FFFF.
bool isWellFormedUtf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The smallest code point that needs this many bytes; a lower result means an overlong
        // form.
        char32_t minimum = 0;
        if ((lead & 0xE0) == 0xC0) {
            length = 2;
            minimum = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            minimum = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            minimum = 0x10000;
        } else {
            // Reached by a stray continuation byte (10xxxxxx) or a lead of 0xF8 and above.
            return false;
        }
        // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three
        // and 0x07 for four.
        char32_t codePoint = lead & (0x7Fu >> length);
        // Must precede the loop, which reads `length - 1` bytes beyond the lead without a further
        // bounds check.
        if (text.size() - i < length) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            auto continuation = static_cast<unsigned char>(text[i + k]);
            if ((continuation & 0xC0) != 0x80) {
                return false;
            }
            // Each continuation byte adds six bits. For C3 A9 the lead gives 3, and (3 << 6) |
            // 0x29 is 0xE9.
            codePoint = (codePoint << 6) | (continuation & 0x3F);
        }
        // C0 80 decodes to 0, below 0x80, and is refused as overlong; ED A0 80 decodes to 0xD800,
        // a surrogate.
        if (codePoint < minimum || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Compares an entry with a bare key, so `std::lower_bound` can search without building an `Entry`.
// It must order keys exactly as `sortEntries` does.
bool keyBefore(const MultiValueMap::Entry& entry, std::string_view key) {
    return std::string_view(entry.key) < key;
}

} // namespace

std::string MultiValueMap::Entry::toString() const {
    std::string text;
    text.append("\"").append(key).append("\": ");
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Only values are checked; the key is copied as it is.
        if (!isWellFormedUtf8(values[i])) {
            throw platform::Exception("Invalid UTF-8 sequence in the value of header \"" + key +
                                      "\".");
        }
        if (i != 0) {
            text.append(", ");
        }
        text.append("\"").append(values[i]).append("\"");
    }
    return text;
}

MultiValueMap::Builder& MultiValueMap::Builder::add(std::string key, std::string value) {
    // Uses the builder's own linear search, because the entries are not yet sorted and a binary
    // search could miss a key and create a duplicate.
    if (std::int64_t idx = indexOf(key); idx != -1) {
        m.entries[static_cast<std::size_t>(idx)].values.push_back(std::move(value));
    } else {
        m.entries.push_back(Entry{std::move(key), {std::move(value)}});
    }
    return *this;
}

std::int64_t MultiValueMap::Builder::indexOf(std::string_view key) const {
    auto found = std::find_if(m.entries.begin(), m.entries.end(),
                              [key](const Entry& entry) { return entry.key == key; });
    return found == m.entries.end() ? -1 : found - m.entries.begin();
}

MultiValueMap MultiValueMap::Builder::build() {
    // Sorting must come before the hand-over, since the map's lookups assume it. The exchange
    // leaves an empty map behind, so the builder can collect again.
    m.sortEntries();
    return std::exchange(m, MultiValueMap{});
}

std::int64_t MultiValueMap::indexOf(std::string_view key) const {
    // Finds the first entry not below `key`, which may be a larger key or the end; hence the
    // equality test that follows. With "Accept" and "Host", looking up "Cookie" lands on "Host"
    // and gives -1.
    auto found = std::lower_bound(entries.begin(), entries.end(), key, keyBefore);
    if (found == entries.end() || found->key != key) {
        return -1;
    }
    return found - entries.begin();
}

optional::Optional<MultiValueMap::Entry> MultiValueMap::getEntry(std::string_view key) const {
    std::int64_t idx = indexOf(key);
    if (idx == -1) {
        return optional::Optional<Entry>::empty();
    }
    return optional::Optional<Entry>::of(entries[static_cast<std::size_t>(idx)]);
}

std::vector<std::string> MultiValueMap::keys() const {
    std::vector<std::string> result;
    result.reserve(entries.size());
    for (const Entry& entry : entries) {
        result.push_back(entry.key);
    }
    return result;
}

std::vector<std::string> MultiValueMap::getAll(std::string_view key) const {
    std::int64_t idx = indexOf(key);
    if (idx == -1) {
        return {};
    }
    return entries[static_cast<std::size_t>(idx)].values;
}

optional::Optional<std::string> MultiValueMap::getFirst(std::string_view key) const {
    std::int64_t idx = indexOf(key);
    if (idx == -1) {
        return optional::Optional<std::string>::empty();
    }
    // `front` needs a non-empty list, which holds because `add` creates an entry together with its
    // first value.
    return optional::Optional<std::string>::of(
        entries[static_cast<std::size_t>(idx)].values.front());
}

void MultiValueMap::add(std::string key, std::string value) {
    auto place = std::lower_bound(entries.begin(), entries.end(), key, keyBefore);
    if (place != entries.end() && place->key == key) {
        place->values.push_back(std::move(value));
        return;
    }
    // Inserting at the lower bound keeps the order without sorting. Later entries shift, so
    // positions from an earlier `indexOf` may no longer fit.
    entries.insert(place, Entry{std::move(key), {std::move(value)}});
}

void MultiValueMap::remove(std::string_view key) {
    std::int64_t idx = indexOf(key);
    if (idx != -1) {
        // Drops the whole entry; the rest keep their relative order, so no sort is needed.
        entries.erase(entries.begin() + idx);
    }
}

std::unordered_map<std::string, std::vector<std::string>>
MultiValueMap::asAssociativeArray() const {
    std::unordered_map<std::string, std::vector<std::string>> result;
    result.reserve(entries.size());
    for (const Entry& entry : entries) {
        result.emplace(entry.key, entry.values);
    }
    return result;
}

MultiValueMap MultiValueMap::fromAssociativeArray(
    const std::unordered_map<std::string, std::vector<std::string>>& aa) {
    MultiValueMap map;
    // The source's iteration order is unspecified, but `add` places each key by comparison, so the
    // result does not depend on it. Values keep their list order.
    for (const auto& [key, values] : aa) {
        for (const std::string& value : values) {
            map.add(key, value);
        }
    }
    return map;
}

MultiValueMap
MultiValueMap::fromAssociativeArray(const std::unordered_map<std::string, std::string>& aa) {
    MultiValueMap map;
    for (const auto& [key, value] : aa) {
        map.add(key, value);
    }
    return map;
}

std::string MultiValueMap::operator[](std::string_view key) const {
    optional::Optional<std::string> first = getFirst(key);
    if (first.isNull) {
        throw platform::Exception("No values exist for key " + std::string(key) + ".");
    }
    // `first` is local, but its member would be copied on return without the explicit move.
    return std::move(first.value);
}

std::string MultiValueMap::toString() const {
    std::string text;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i != 0) {
            text += '\n';
        }
        text += entries[i].toString();
    }
    return text;
}

// Keys are unique, so no two entries tie and an unstable sort still gives one definite order.
void MultiValueMap::sortEntries() {
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

} // namespace korvo_http_primitives::multivalue_map
