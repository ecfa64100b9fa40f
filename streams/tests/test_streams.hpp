#pragma once

// Stream doubles for tests: an input stream that hands out scripted pieces and errors, an
// output stream that accepts a scripted number of bytes per write, and gtest matchers for
// stream results.

#include "streams/primitives.hpp"
#include "streams/utils.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <gmock/gmock.h>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace streams::testing {

inline std::vector<std::uint8_t> bytesOf(std::string_view text) {
    return {text.begin(), text.end()};
}

inline std::string textOf(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

/// Reads from a list of steps: each step is a piece of bytes, handed out over as many reads as
/// the callers' buffers need, or an error returned once. After the last step it reports the end
/// of the stream. Records the length of every non-empty read it is asked for.
class ScriptedInputStream {
public:
    using Step = std::variant<std::string, primitives::StreamError>;

    explicit ScriptedInputStream(std::vector<Step> steps = {})
        : steps(steps.begin(), steps.end()) {}

    /// Data split into pieces of at most `pieceSize` bytes, one piece per step, then `failure`
    /// when one is given.
    static ScriptedInputStream inPieces(std::string_view data, std::size_t pieceSize,
                                        std::optional<primitives::StreamError> failure = {}) {
        std::vector<Step> steps;
        for (std::size_t at = 0; at < data.size(); at += pieceSize) {
            steps.emplace_back(std::string(data.substr(at, pieceSize)));
        }
        if (failure) {
            steps.emplace_back(std::move(*failure));
        }
        return ScriptedInputStream(std::move(steps));
    }

    utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        if (buffer.empty()) {
            return std::uint32_t{0};
        }
        requestedLengths.push_back(buffer.size());
        if (steps.empty()) {
            return std::uint32_t{0};
        }
        if (auto* error = std::get_if<primitives::StreamError>(&steps.front())) {
            primitives::StreamError failure = *error;
            steps.pop_front();
            return failure;
        }
        auto& piece = std::get<std::string>(steps.front());
        std::size_t count = std::min(piece.size(), buffer.size());
        std::copy_n(piece.begin(), count, buffer.begin());
        piece.erase(0, count);
        if (piece.empty()) {
            steps.pop_front();
        }
        return static_cast<std::uint32_t>(count);
    }

    /// What is still unread, errors left out.
    std::string unread() const {
        std::string rest;
        for (const Step& step : steps) {
            if (const auto* piece = std::get_if<std::string>(&step)) {
                rest += *piece;
            }
        }
        return rest;
    }

    std::vector<std::size_t> requestedLengths;

private:
    std::deque<Step> steps;
};

/// Accepts at most `acceptPerWrite` bytes per write, or fails every write with `failure`.
class ScriptedOutputStream {
public:
    explicit ScriptedOutputStream(std::size_t acceptPerWrite = SIZE_MAX)
        : acceptPerWrite(acceptPerWrite) {}
    explicit ScriptedOutputStream(primitives::StreamError failure)
        : acceptPerWrite(0)
        , failure(std::move(failure)) {}

    utils::CountResult writeToStream(std::span<const std::uint8_t> buffer) {
        if (failure) {
            return *failure;
        }
        std::size_t count = std::min(acceptPerWrite, buffer.size());
        written.insert(written.end(), buffer.begin(), buffer.begin() + count);
        return static_cast<std::uint32_t>(count);
    }

    std::vector<std::uint8_t> written;

private:
    std::size_t acceptPerWrite;
    std::optional<primitives::StreamError> failure;
};

MATCHER_P(HoldsCount, expected, "holds count " + ::testing::PrintToString(expected)) {
    if (arg.hasError()) {
        *result_listener << "holds error \"" << arg.error().message << "\" (" << arg.error().code
                         << ")";
        return false;
    }
    *result_listener << "holds count " << arg.count();
    return arg.count() == static_cast<std::uint32_t>(expected);
}

MATCHER_P2(HoldsError, message, code,
           "holds error \"" + std::string(message) + "\" (" + ::testing::PrintToString(code) +
               ")") {
    if (!arg.hasError()) {
        *result_listener << "holds no error";
        return false;
    }
    *result_listener << "holds error \"" << arg.error().message << "\" (" << arg.error().code
                     << ")";
    return arg.error().message == message && arg.error().code == code;
}

} // namespace streams::testing
