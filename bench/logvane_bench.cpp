// Standard output is pointed at /dev/null before the first entry, for both libraries; the
// results go to standard error.
//
//     build/release/bench/logvane_bench 2>&1 | less

#include "logvane/logvane.hpp"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

namespace {

std::shared_ptr<spdlog::logger> spdlogConsole() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        auto sink =
            std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::always);
        auto console =
            std::make_shared<spdlog::logger>("korvo_http_transport.http1.transport", sink);
        // The same columns as the logvane console line: name, level, local time, message.
        console->set_pattern("%24n %^%-5l%$ %Y-%m-%dT%H:%M:%S.%e %v");
        console->set_level(spdlog::level::info);
        console->flush_on(spdlog::level::trace);
        return console;
    }();
    return logger;
}

void logvaneSuppressedFormatCall(benchmark::State& state) {
    std::uint32_t count = 0;
    for (auto _ : state) {
        logvane::log_functions::traceF("Read %d elements from internal buffer.", count++);
    }
}

void spdlogSuppressedFormatCall(benchmark::State& state) {
    auto console = spdlogConsole();
    std::uint32_t count = 0;
    for (auto _ : state) {
        console->trace("Read {} elements from internal buffer.", count++);
    }
}

void logvaneEmittedInfoLine(benchmark::State& state) {
    std::uint16_t port = 8080;
    for (auto _ : state) {
        logvane::log_functions::infoF("Starting Http1Transport server on port %d.", port);
    }
}

void spdlogEmittedInfoLine(benchmark::State& state) {
    auto console = spdlogConsole();
    std::uint16_t port = 8080;
    for (auto _ : state) {
        console->info("Starting Http1Transport server on port {}.", port);
    }
}

BENCHMARK(logvaneSuppressedFormatCall);
BENCHMARK(spdlogSuppressedFormatCall);
BENCHMARK(logvaneSuppressedFormatCall)->Threads(8);
BENCHMARK(spdlogSuppressedFormatCall)->Threads(8);
BENCHMARK(logvaneEmittedInfoLine);
BENCHMARK(spdlogEmittedInfoLine);
BENCHMARK(logvaneEmittedInfoLine)->Threads(8);
BENCHMARK(spdlogEmittedInfoLine)->Threads(8);

} // namespace

int main(int argc, char** argv) {
    int devNull = open("/dev/null", O_WRONLY);
    if (devNull < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
        std::perror("/dev/null");
        return 1;
    }
    close(devNull);
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter(benchmark::ConsoleReporter::OO_Tabular);
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
}
