#pragma once
// The main of the room benches that draw offscreen: the benchmarks the command line picks, in an
// application on the offscreen platform unless QT_QPA_PLATFORM names another.
#include <QGuiApplication>

#include <benchmark/benchmark.h>

#include <functional>

namespace kivo::bench {

// `before_exit` runs while the application still lives: what a bench keeps of Qt goes before it.
inline int run_offscreen(int argc, char** argv, const std::function<void()>& before_exit = {}) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (before_exit) before_exit();
    return 0;
}

}  // namespace kivo::bench
