#include "source/app/store.hpp"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <utility>

namespace app::store {

FileSystemException::FileSystemException(std::string message, std::source_location location)
    : platform::Exception(std::move(message), nullptr, location) {}

PartyNameException::PartyNameException(std::string message, std::source_location location)
    : platform::Exception(std::move(message), nullptr, location) {}

namespace {

constexpr const char* DATA_DIRECTORY = "data";
constexpr std::string_view PARTY_FILE_SUFFIX = ".json";
// Must not end in PARTY_FILE_SUFFIX.
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

// Throws for the operation that has just failed with errno set; the source location is the
// caller's, so the log shows which step failed.
[[noreturn]] void failWithErrno(std::string_view action, std::string_view path,
                                std::source_location location = std::source_location::current()) {
    std::string reason = std::system_category().message(errno);
    throw FileSystemException(std::string(action) + " " + std::string(path) + ": " + reason,
                              location);
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) {
            ::close(fd);
        }
    }

    int get() const { return fd; }

    // Closing reports write-back failures that the writes did not (on some file systems).
    void close(std::string_view path) {
        int closing = std::exchange(fd, -1);
        if (::close(closing) != 0) {
            failWithErrno("Failed to close", path);
        }
    }

private:
    int fd;
};

void syncDirectory(const std::string& directory) {
    FileDescriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) {
        failWithErrno("Failed to open directory", directory);
    }
    if (::fsync(fd.get()) != 0) {
        failWithErrno("Failed to sync directory", directory);
    }
}

void writeAll(int fd, std::string_view content, const std::string& path) {
    while (!content.empty()) {
        auto written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno("Failed to write", path);
        }
        content.remove_prefix(static_cast<std::size_t>(written));
    }
}

void writeDurably(const std::string& path, std::string_view content) {
    // A leftover of a crash is removed, not reused: a fresh file gets fresh access bits.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        failWithErrno("Failed to remove", path);
    }
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (fd.get() < 0) {
        failWithErrno("Failed to create", path);
    }
    writeAll(fd.get(), content, path);
    if (::fsync(fd.get()) != 0) {
        failWithErrno("Failed to sync", path);
    }
    fd.close(path);
}

// "<party>.tmp" beside "<party>.json": the suffix is swapped rather than appended, so the
// temporary name is never longer than the file's own and fits wherever that one does.
std::string temporaryPathFor(std::string_view path) {
    if (path.ends_with(PARTY_FILE_SUFFIX)) {
        path.remove_suffix(PARTY_FILE_SUFFIX.size());
    }
    return std::string(path) + std::string(TEMPORARY_SUFFIX);
}

std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

} // namespace

std::string partyFilePath(std::string_view partyName) {
    if (partyName.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
        throw PartyNameException("A party name must not hold \"/\" or NUL.");
    }
    std::string path = DATA_DIRECTORY;
    path += '/';
    path += partyName;
    path += PARTY_FILE_SUFFIX;
    return path;
}

bool dataDirectoryExists() {
    return fileExists(DATA_DIRECTORY);
}

void createDataDirectory() {
    // EEXIST: another process made it meanwhile; what it is shows when a file in it is opened.
    if (::mkdir(DATA_DIRECTORY, 0777) != 0 && errno != EEXIST) {
        failWithErrno("Failed to create directory", DATA_DIRECTORY);
    }
    syncDirectory(".");
}

bool fileExists(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        return true;
    }
    if (errno == ENOENT) {
        return false;
    }
    failWithErrno("Failed to look up", path);
}

std::string readWholeFile(const std::string& path) {
    std::string storage;
    std::string_view text = readWholeFile(path, storage);
    storage.erase(0, static_cast<std::size_t>(text.data() - storage.data()));
    storage.resize(text.size());
    return storage;
}

std::string_view readWholeFile(const std::string& path, std::string& storage) {
    // Non-blocking, so that a FIFO put in a file's place cannot hold the worker in open().
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) {
        failWithErrno("Failed to open", path);
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        failWithErrno("Failed to look up", path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw FileSystemException("Failed to read " + path + ": not a regular file");
    }
    // Files are replaced by renaming, so an open file keeps the size it had when opened.
    auto size = static_cast<std::size_t>(status.st_size);
    if (storage.size() < size + READ_PADDING + READ_ALIGNMENT - 1) {
        storage.resize(size + READ_PADDING + READ_ALIGNMENT - 1);
    }
    auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    char* text = storage.data() + (-address & (READ_ALIGNMENT - 1));
    std::size_t filled = 0;
    while (filled < size) {
        auto count = ::read(fd.get(), text + filled, size - filled);
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno("Failed to read", path);
        }
        if (count == 0) {
            break;
        }
        filled += static_cast<std::size_t>(count);
    }
    return {text, filled};
}

void replaceFile(const std::string& path, std::string_view content) {
    std::string temporary = temporaryPathFor(path);
    try {
        writeDurably(temporary, content);
        if (::rename(temporary.c_str(), path.c_str()) != 0) {
            failWithErrno("Failed to rename " + temporary + " to", path);
        }
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    syncDirectory(directoryOf(path));
}

} // namespace app::store
