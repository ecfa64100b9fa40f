// A party file in the service's own form: exactly the pretty text that the JSON writer makes
// of the file's content. Every file the service has written is in this form, so reading it
// is the common case of every GET and POST, and this reader does it in one pass over the text,
// with none of a general parser's bookkeeping per value.
//
//     std::optional<OwnFormFile> file = readOwnForm(text, nullptr);
//     if (!file) { ... leave the text to the general reader ... }
//
// A text is accepted only when the writer, given what the text holds, would write it again
// byte for byte: valid UTF-8; an object at the root with its members, and those of every
// object in it, sorted by name and none repeated; each member or element on a line of its own,
// indented four blanks per level, "{}" and "[]" for empty containers, one blank after each
// colon, no other blank and no line end after the final "}"; strings with exactly the writer's
// escapes (member names with none at all); numbers, true, false and null; nesting no deeper
// than party_file::MAX_NESTING_DEPTH; and a root member "entries". For such a text the general
// reader would find the same values and the writer would write the same bytes, so this is a
// shortcut and never a second opinion: whatever it does not accept, a hand-edited file or a
// broken one, it leaves to the general reader, which decides about it as before.
//
// Reads only `text`, keeps nothing and may be called from several threads at once.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace app::own_form {

// Where the value of the root member "entries" stands in an accepted text.
struct OwnFormFile {
    // Offsets of its first byte and of the byte after its last.
    std::size_t entriesBegin = 0;
    std::size_t entriesEnd = 0;
    bool entriesIsArray = false;
    // How many bytes of compact form were written, when the caller asked for them.
    std::size_t compactEntriesSize = 0;
};

// Bytes past the end of a text that the reader may read (whatever they hold), and that it
// may write past the end of the compact form.
inline constexpr std::size_t TEXT_PADDING = 32;

// The layout of "entries" when `text`, which must be followed by TEXT_PADDING readable bytes,
// is in the service's own form; nothing otherwise. When `compactEntries` is not null, the
// compact form of the value of "entries" is written there: it needs room for text.size() +
// TEXT_PADDING bytes, and what it holds after a refusal is of no use.
std::optional<OwnFormFile> readOwnForm(std::string_view text, char* compactEntries);

} // namespace app::own_form
