/*
 * Checks the adapters that put a concrete stream behind the abstract stream interfaces. The tests
 * wrap a scripted double, drive it through the adapter, and then look at the results as well as
 * the state left in the double. How the stream is passed decides whose object is used: a pointer
 * adapter works on the caller's stream, which must outlive it, a value adapter on its own copy,
 * and a shared pointer adapter holds a share. Whether a stream can be closed is asked at run time,
 * with a dynamic_cast on the interface pointer.
 */
#include "streams/interfaces.hpp"

#include "streams/tests/test_streams.hpp"

#include <array>
#include <cstdint>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <memory>

namespace {

using streams::interfaces::ClosableStream;
using streams::interfaces::closableInputStreamObjectFor;
using streams::interfaces::InputStreamObject;
using streams::interfaces::inputStreamObjectFor;
using streams::interfaces::outputStreamObjectFor;
using streams::primitives::StreamError;
using streams::testing::HoldsCount;
using streams::testing::HoldsError;
using streams::testing::ScriptedInputStream;
using streams::testing::ScriptedOutputStream;
using streams::testing::textOf;

// A scripted stream that also closes, to show that the adapter's close is its own.
struct ClosingStream : ScriptedInputStream {
    using ScriptedInputStream::ScriptedInputStream;
    // Returns an error rather than success, so a test can tell a forwarded result from a default
    // one; the counter shows that one close reaches the stream once.
    streams::utils::OptionalError closeStream() {
        ++closes;
        return StreamError("already closed", 7);
    }
    int closes = 0;
};

TEST(InputStreamObjectTest, ForwardsReadsAndResultsUnchanged) {
    // The script holds one piece and one error, so successive non-empty reads give 3, then the
    // error, then 0 for the end.
    ScriptedInputStream source(
        {std::string("abc"), StreamError("Socket error: Bad file descriptor", -1)});
    auto adapter = inputStreamObjectFor(&source);
    std::array<std::uint8_t, 8> buffer{};

    EXPECT_THAT(adapter->readFromStream(std::span(buffer).first(0)), HoldsCount(0));
    EXPECT_THAT(adapter->readFromStream(buffer), HoldsCount(3));
    EXPECT_EQ(textOf(std::span(buffer).first(3)), "abc");
    EXPECT_THAT(adapter->readFromStream(buffer),
                HoldsError("Socket error: Bad file descriptor", -1));
    EXPECT_THAT(adapter->readFromStream(buffer), HoldsCount(0));
    // The empty read never reached the stream.
    EXPECT_EQ(source.requestedLengths, (std::vector<std::size_t>{8, 8, 8}));
}

TEST(InputStreamObjectTest, PointerSharesProgressAndValueKeepsItsOwn) {
    // Six bytes read two at a time leave a remainder after each step, so unread() shows which
    // object a read has moved.
    ScriptedInputStream source({std::string("abcdef")});
    std::array<std::uint8_t, 2> buffer{};

    auto byPointer = inputStreamObjectFor(&source);
    auto byValue = inputStreamObjectFor(source);
    ASSERT_THAT(byPointer->readFromStream(buffer), HoldsCount(2));
    EXPECT_EQ(textOf(buffer), "ab");
    // The pointer adapter moved the original; the copy was taken before and starts over.
    EXPECT_EQ(source.unread(), "cdef");
    ASSERT_THAT(byValue->readFromStream(buffer), HoldsCount(2));
    EXPECT_EQ(textOf(buffer), "ab");
    // The copy's progress stays inside the adapter.
    EXPECT_EQ(source.unread(), "cdef");
    // Continues at "cd", although the other adapter has read in between: the two positions are
    // independent.
    ASSERT_THAT(byPointer->readFromStream(buffer), HoldsCount(2));
    EXPECT_EQ(textOf(buffer), "cd");
}

TEST(InputStreamObjectTest, SharedPointerKeepsTheStreamAlive) {
    auto source = std::make_shared<ScriptedInputStream>(
        std::vector<ScriptedInputStream::Step>{std::string("xyz")});
    std::weak_ptr<ScriptedInputStream> watcher = source;
    // Moved, not copied, so the adapter holds the only share. A share left in the test would keep
    // the stream alive past the reset below.
    auto adapter = inputStreamObjectFor(std::move(source));
    EXPECT_FALSE(watcher.expired());

    std::array<std::uint8_t, 3> buffer{};
    EXPECT_THAT(adapter->readFromStream(buffer), HoldsCount(3));
    adapter.reset();
    EXPECT_TRUE(watcher.expired());
}

TEST(InputStreamObjectTest, CloseIsForwardedButNotAClosableStream) {
    ClosingStream source;
    // Built by its concrete type, because closeStream is called on the adapter itself and not
    // through an interface.
    auto adapter = std::make_shared<InputStreamObject<ClosingStream*>>(&source);
    streams::utils::OptionalError closed = adapter->closeStream();
    ASSERT_TRUE(closed.present);
    EXPECT_EQ(closed.value, StreamError("already closed", 7));
    EXPECT_EQ(source.closes, 1);

    std::shared_ptr<streams::interfaces::InputStream> asInterface = adapter;
    // The adapter has a closeStream method but no ClosableStream base, so a holder of the plain
    // interface cannot reach it.
    EXPECT_EQ(dynamic_cast<ClosableStream*>(asInterface.get()), nullptr);
}

// The adapter through which a holder of the interface can end the stream beneath: it answers
// the run-time query only when the stream can close, and forwards both operations unchanged.
TEST(ClosableInputStreamObjectTest, IsAClosableStreamExactlyWhenTheStreamCloses) {
    ClosingStream source({std::string("ab")});
    std::shared_ptr<streams::interfaces::InputStream> adapter =
        closableInputStreamObjectFor(&source);
    // Points into the adapter and owns nothing, so it is valid only while the adapter lives.
    auto* closable = dynamic_cast<ClosableStream*>(adapter.get());
    ASSERT_NE(closable, nullptr);
    std::array<std::uint8_t, 2> buffer{};
    EXPECT_THAT(adapter->readFromStream(buffer), HoldsCount(2));
    EXPECT_EQ(textOf(buffer), "ab");
    streams::utils::OptionalError closed = closable->closeStream();
    ASSERT_TRUE(closed.present);
    EXPECT_EQ(closed.value, StreamError("already closed", 7));
    EXPECT_EQ(source.closes, 1);

    // The same factory takes a stream without closeStream and gives an adapter that still reads
    // but fails the cast.
    ScriptedInputStream plain({std::string("xy")});
    auto plainAdapter = closableInputStreamObjectFor(&plain);
    EXPECT_EQ(dynamic_cast<ClosableStream*>(plainAdapter.get()), nullptr);
    EXPECT_THAT(plainAdapter->readFromStream(buffer), HoldsCount(2));
    EXPECT_EQ(textOf(buffer), "xy");
}

TEST(OutputStreamObjectTest, ForwardsWritesAndShortCounts) {
    // Takes min(2, 3) = 2 bytes of the write below. The adapter must report that short count and
    // not retry with the rest, or "c" would show up in the sink.
    ScriptedOutputStream sink(2);
    auto adapter = outputStreamObjectFor(&sink);
    const std::array<std::uint8_t, 3> bytes{'a', 'b', 'c'};
    EXPECT_THAT(adapter->writeToStream(bytes), HoldsCount(2));
    EXPECT_EQ(textOf(sink.written), "ab");
    EXPECT_EQ(dynamic_cast<ClosableStream*>(adapter.get()), nullptr);

    ScriptedOutputStream failing(StreamError("Socket error: Broken pipe", -1));
    EXPECT_THAT(outputStreamObjectFor(&failing)->writeToStream(bytes),
                HoldsError("Socket error: Broken pipe", -1));
}

} // namespace
