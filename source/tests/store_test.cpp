#include "source/app/store.hpp"

#include "source/tests/temporary_directory.hpp"

#include <climits>
#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace app::store {
namespace {

namespace fs = std::filesystem;

// Runs each test in a fresh empty working directory with a known file-creation mask.
class StoreTest : public test_support::InTemporaryDirectory {
protected:
    void SetUp() override {
        InTemporaryDirectory::SetUp();
        // The mask belongs to the whole process, so the old one is kept for TearDown to restore,
        // even after a test sets another. With 022, a file requested as 0666 gets 0644 and a
        // directory requested as 0777 gets 0755.
        previousMask = ::umask(022);
    }
    void TearDown() override {
        ::umask(previousMask);
        InTemporaryDirectory::TearDown();
    }

    static mode_t accessBitsOf(const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0);
        // Drops the file type but keeps the set-id and sticky bits, so an unexpected one of those
        // fails the comparison too.
        return status.st_mode & 07777;
    }

    mode_t previousMask = 0;
};

TEST_F(StoreTest, PartyNamesArePlainFileNameComponents) {
    EXPECT_EQ(partyFilePath("summer"), "data/summer.json");
    EXPECT_EQ(partyFilePath(""), "data/.json");
    EXPECT_EQ(partyFilePath(".."), "data/...json");
    EXPECT_EQ(partyFilePath("a b\\c"), "data/a b\\c.json");
    // The explicit lengths keep the NUL bytes. Without them the strings would end at the NUL and
    // become ".." and "", which are accepted above.
    for (const auto& name :
         {std::string("a/b"), std::string("/"), std::string("..\0x", 4), std::string("\0", 1)}) {
        EXPECT_THROW(partyFilePath(name), PartyNameException);
    }
}

TEST_F(StoreTest, CreatesTheDataDirectoryUnderTheMask) {
    EXPECT_FALSE(dataDirectoryExists());
    createDataDirectory();
    EXPECT_TRUE(dataDirectoryExists());
    EXPECT_TRUE(fs::is_directory("data"));
    EXPECT_EQ(accessBitsOf("data"), 0755u);
    createDataDirectory(); // already there: nothing to do
}

TEST_F(StoreTest, ReplacesFilesWholeAndLeavesNoTemporaryFile) {
    createDataDirectory();
    ::umask(027);
    replaceFile("data/p.json", "first");
    EXPECT_EQ(contentOf("data/p.json"), "first");
    // 0666 without the bits of 027 leaves 0640.
    EXPECT_EQ(accessBitsOf("data/p.json"), 0640u);

    replaceFile("data/p.json", "second, longer");
    EXPECT_EQ(contentOf("data/p.json"), "second, longer");
    EXPECT_EQ(std::distance(fs::directory_iterator("data"), fs::directory_iterator()), 1);

    // A party whose file name takes the longest name a directory entry allows: its temporary
    // file must fit too.
    std::string longest = partyFilePath(std::string(NAME_MAX - 5, 'a'));
    // ".json" adds five characters, so the file name is exactly NAME_MAX long and a suffix
    // appended to it would not fit.
    replaceFile(longest, "longest");
    EXPECT_EQ(contentOf(longest), "longest");
}

TEST_F(StoreTest, ReplacesATemporaryFileLeftByACrash) {
    createDataDirectory();
    writeFile("data/p.tmp", "torn content of a crashed write, much longer than the new");
    ::chmod("data/p.tmp", 0600);
    replaceFile("data/p.json", "new");
    // The leftover was longer, so writing over it without truncation would leave its tail here.
    EXPECT_EQ(contentOf("data/p.json"), "new");
    // The leftover's 0600 must not carry over to the party file.
    EXPECT_EQ(accessBitsOf("data/p.json"), 0644u);
    EXPECT_FALSE(fs::exists("data/p.tmp"));
}

TEST_F(StoreTest, FailedReplacementLeavesTheOldFile) {
    createDataDirectory();
    writeFile("data/p.json", "old");
    // A non-empty directory where the temporary file goes cannot be removed or written.
    fs::create_directories("data/p.tmp/inside");
    EXPECT_THROW(replaceFile("data/p.json", "new"), FileSystemException);
    EXPECT_EQ(contentOf("data/p.json"), "old");

    // A directory in the party file's place: the rename fails and the temporary file goes.
    fs::create_directories("data/q.json/inside");
    EXPECT_THROW(replaceFile("data/q.json", "new"), FileSystemException);
    EXPECT_TRUE(fs::is_directory("data/q.json"));
    EXPECT_FALSE(fs::exists("data/q.tmp"));
}

TEST_F(StoreTest, ReadsWholeFilesWithSpareCapacity) {
    createDataDirectory();
    std::string content(100000, 'x');
    content += "end";
    writeFile("data/p.json", content);
    std::string text = readWholeFile("data/p.json");
    EXPECT_EQ(text, content);
    // The JSON reader may read past the text's end, so that room must be allocated.
    EXPECT_GE(text.capacity(), text.size() + READ_PADDING);
    writeFile("data/empty.json", "");
    EXPECT_EQ(readWholeFile("data/empty.json"), "");
}

TEST_F(StoreTest, ReadsIntoStorageThatItReuses) {
    createDataDirectory();
    writeFile("data/large.json", std::string(5000, 'l'));
    writeFile("data/small.json", "small");
    std::string storage;
    EXPECT_EQ(readWholeFile("data/large.json", storage), std::string(5000, 'l'));
    const char* allocation = storage.data();
    std::string_view text = readWholeFile("data/small.json", storage);
    EXPECT_EQ(text, "small");
    EXPECT_EQ(storage.data(), allocation);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(text.data()) % READ_ALIGNMENT, 0u);
    EXPECT_LT(static_cast<std::size_t>(text.data() - storage.data()), READ_ALIGNMENT);
    EXPECT_GE(static_cast<std::size_t>(storage.data() + storage.size() - text.data()),
              5000 + READ_PADDING);
}

TEST_F(StoreTest, ReportsFileSystemFailuresWithPathAndReason) {
    try {
        readWholeFile("data/missing.json");
        ADD_FAILURE() << "no failure";
    } catch (const FileSystemException& error) {
        EXPECT_EQ(error.message(), "Failed to open data/missing.json: No such file or directory");
    }
    // A missing parent directory also counts as "no such file", unlike the parent below that is
    // not a directory, which throws.
    EXPECT_FALSE(fileExists("data/missing.json"));

    fs::create_directories("data/dir.json");
    EXPECT_THROW(readWholeFile("data/dir.json"), FileSystemException);
    // Opening a FIFO for reading would wait for a writer forever.
    ASSERT_EQ(::mkfifo("data/fifo.json", 0600), 0);
    EXPECT_THROW(readWholeFile("data/fifo.json"), FileSystemException);

    // "data" that is not a directory.
    fs::remove_all("data");
    writeFile("data", "");
    // True only says that the name is taken; the calls that need a directory there are the ones
    // that fail.
    EXPECT_TRUE(dataDirectoryExists());
    EXPECT_THROW(fileExists("data/p.json"), FileSystemException);
    EXPECT_THROW(replaceFile("data/p.json", "x"), FileSystemException);
}

} // namespace
} // namespace app::store
