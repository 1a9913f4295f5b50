// The emoji picker's speed: opening it with the whole catalog (creating the picker in a shown
// window until the window has drawn its next frame, offscreen), one search of the picker's model
// (the filter over all 3,944 entries), and one search typed into an open picker until the narrowed
// grid is drawn. Its own main: the picker needs a QGuiApplication.
#include <benchmark/benchmark.h>

#include <array>
#include <memory>

#include <QEventLoop>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTimer>

#include "ui/app/emoji_picker_model.h"
#include "ui/app/interface.h"

namespace hushwren {
namespace {

const std::array<QString, 6> kSearches = {
    QStringLiteral("face"), QStringLiteral("笑脸"), QStringLiteral("smile"),
    QStringLiteral("flag"), QStringLiteral("heart"), QStringLiteral("猫"),
};

// Runs the event loop until `window` has drawn a frame; false after 10 seconds without one.
bool waitForFrame(QQuickWindow& window) {
    QEventLoop loop;
    bool drawn = false;
    const auto connection = QObject::connect(&window, &QQuickWindow::frameSwapped, &loop, [&] {
        drawn = true;
        loop.quit();
    });
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    window.update();
    loop.exec();
    QObject::disconnect(connection);
    return drawn;
}

// A shown 560 × 560 window and an engine that knows the interface's module.
struct Stage {
    QQmlEngine engine;
    QQuickWindow window;
    QQmlComponent component{&engine};

    Stage() {
        engine.addImportPath(QStringLiteral("qrc:/"));
        component.setData("import QtQuick\nimport Hushwren\nReactionPicker { width: 560; height: 560 }\n", QUrl());
        window.resize(560, 560);
        window.show();
        waitForFrame(window);
    }

    std::unique_ptr<QQuickItem> open() {
        std::unique_ptr<QQuickItem> picker(qobject_cast<QQuickItem*>(component.create()));
        if (picker) picker->setParentItem(window.contentItem());
        return picker;
    }
};

void BM_OpenPicker(benchmark::State& state) {
    Stage stage;
    for (auto _ : state) {
        auto picker = stage.open();
        if (!picker || !waitForFrame(stage.window)) {
            state.SkipWithError(qPrintable(stage.component.errorString()));
            return;
        }
        state.PauseTiming();
        picker.reset();
        waitForFrame(stage.window);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OpenPicker)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SearchModel(benchmark::State& state) {
    EmojiPickerModel model;
    std::size_t next = 0;
    for (auto _ : state) {
        model.setSearchText(kSearches[next++ % kSearches.size()]);
        benchmark::DoNotOptimize(model.count());
    }
}
BENCHMARK(BM_SearchModel)->Unit(benchmark::kMicrosecond);

void BM_SearchOpenPicker(benchmark::State& state) {
    Stage stage;
    auto picker = stage.open();
    if (!picker || !waitForFrame(stage.window)) {
        state.SkipWithError(qPrintable(stage.component.errorString()));
        return;
    }
    QObject* field = picker->findChild<QObject*>(QStringLiteral("reaction-search"));
    std::size_t next = 0;
    for (auto _ : state) {
        field->setProperty("text", kSearches[next++ % kSearches.size()]);
        if (!waitForFrame(stage.window)) {
            state.SkipWithError("no frame after the search");
            return;
        }
    }
}
BENCHMARK(BM_SearchOpenPicker)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace hushwren

int main(int argc, char** argv) {
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    hushwren::prepareInterface();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
