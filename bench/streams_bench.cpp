// The request parser reads the request head one byte per call through the 8192-byte buffered
// stream. This measures what the buffered stream costs per byte over a plain memory stream of
// the same shape, with logging at its default level (the TRACE lines are suppressed).
//
// Figure to compare: time_per_byte of BufferedByteByByte minus that of MemoryByteByByte;
// SuppressedTraceCall shows how much of that is the one TRACE call per read.

#include "logvane/log_functions.hpp"
#include "streams/types/buffered.hpp"
#include "streams/utils.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

constexpr std::size_t DATA_SIZE = 1 << 20;

// Hands out a memory block in pieces as large as the caller asks.
class MemoryInputStream {
public:
    explicit MemoryInputStream(std::span<const std::uint8_t> data)
        : data(data) {}

    streams::utils::CountResult readFromStream(std::span<std::uint8_t> buffer) {
        std::size_t count = std::min(buffer.size(), data.size() - position);
        std::memcpy(buffer.data(), data.data() + position, count);
        position += count;
        return static_cast<std::uint32_t>(count);
    }

private:
    std::span<const std::uint8_t> data;
    std::size_t position = 0;
};

const std::vector<std::uint8_t>& testData() {
    static const std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> bytes(DATA_SIZE);
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
        }
        return bytes;
    }();
    return data;
}

// Reads `stream` to its end one byte per call; returns a checksum so nothing is optimised away.
template <typename S>
std::uint64_t drainByteByByte(S& stream) {
    std::uint64_t sum = 0;
    std::uint8_t byte = 0;
    while (true) {
        streams::utils::CountResult result = stream.readFromStream(std::span(&byte, 1));
        if (result.hasError() || result.count() == 0) {
            return sum;
        }
        sum += byte;
    }
}

void setByteCounters(benchmark::State& state) {
    auto bytes = static_cast<double>(state.iterations() * DATA_SIZE);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["time_per_byte"] =
        benchmark::Counter(bytes, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void MemoryByteByByte(benchmark::State& state) {
    for (auto _ : state) {
        MemoryInputStream memory(testData());
        benchmark::DoNotOptimize(drainByteByByte(memory));
    }
    setByteCounters(state);
}
BENCHMARK(MemoryByteByByte)->Unit(benchmark::kMillisecond);

void BufferedByteByByte(benchmark::State& state) {
    for (auto _ : state) {
        MemoryInputStream memory(testData());
        streams::types::buffered::BufferedInputStream<MemoryInputStream*> buffered(&memory);
        benchmark::DoNotOptimize(drainByteByByte(buffered));
    }
    setByteCounters(state);
}
BENCHMARK(BufferedByteByByte)->Unit(benchmark::kMillisecond);

// The suppressed TRACE call that every buffered read makes, on its own.
void SuppressedTraceCall(benchmark::State& state) {
    std::uint32_t count = 0;
    for (auto _ : state) {
        logvane::log_functions::traceF("Read %d elements from internal buffer.", count);
        benchmark::DoNotOptimize(++count);
    }
}
BENCHMARK(SuppressedTraceCall);

} // namespace

BENCHMARK_MAIN();
