// The files of the guest-list store: the directory "data" in the working directory and one
// file "<party>.json" in it per party.
//
// These functions take no lock; the service serialises every use of the store itself. Each one
// throws FileSystemException, naming the file and the system's reason, when the operating
// system refuses it.
#pragma once

#include "platform/exception.hpp"
#include "platform/source_location.hpp"

#include <string>
#include <string_view>

namespace app::store {

class FileSystemException : public platform::Exception {
public:
    explicit FileSystemException(std::string message,
                                 std::source_location location = std::source_location::current());
};

// A party name that is not a plain file-name component.
class PartyNameException : public platform::Exception {
public:
    explicit PartyNameException(std::string message,
                                std::source_location location = std::source_location::current());
};

// Bytes of spare capacity that readWholeFile leaves after the text, so that a SIMD parser may
// read past its end without a copy.
constexpr std::size_t READ_PADDING = 64;

// "data/<partyName>.json". Any name is used as it is, the empty one and ".." included, but one
// holding "/" or NUL could reach outside "data" or be cut short by the system, so it throws
// PartyNameException.
std::string partyFilePath(std::string_view partyName);

// True when anything named "data" exists in the working directory.
bool dataDirectoryExists();

// Creates "data" (0777 as narrowed by the file-creation mask) and makes its entry durable.
void createDataDirectory();

// True when `path` exists; false only when it does not (any other failure throws).
bool fileExists(const std::string& path);

// The whole content of the regular file at `path` (anything else, a directory or a FIFO, is
// refused); its capacity leaves READ_PADDING bytes after the text.
std::string readWholeFile(const std::string& path);

// Where in its storage readWholeFile puts a text: at the first address that is a multiple of
// this. Some processors copy ten times more slowly to a destination that lies 1 to 31 bytes
// past such a boundary from a source on one, as the system's pages of a file are (a megabyte
// in 0.7 ms instead of 0.06 ms).
constexpr std::size_t READ_ALIGNMENT = 64;

// The same, read into `storage`, whose allocation it reuses and grows but never shrinks, so
// that a caller reading file after file spares each one fresh pages. The text begins at the
// first address in `storage` that is a multiple of READ_ALIGNMENT, and `storage` leaves at
// least READ_PADDING bytes after it.
std::string_view readWholeFile(const std::string& path, std::string& storage);

// Replaces the file at `path` with `content` so that a crash or a failure at any point leaves
// either the old file or the new one whole, never a torn one: the content goes to
// "data/<party>.tmp" for "data/<party>.json" (created with 0666 as narrowed by the
// file-creation mask), is synced to disk, renamed over `path`, and the directory is synced.
// The temporary name never ends in ".json", so it can never be taken for a party's file, and
// it is no longer than the party file's name. On failure the temporary file is removed.
void replaceFile(const std::string& path, std::string_view content);

} // namespace app::store
