// The chat page with a 10,000-message chat space (sealed and signed for real, stored on the
// device; the profile is connected to a reference service on loopback so that the program
// verifies the participation policy and shows its screens rather than the security check), in the
// real interface started in this process:
// - BM_FirstOpen: the first open of the chat after the program started (a new application root,
//   controller and QML engine per iteration): from pressing the chat space's row to the first
//   drawn frame in which the message list shows the newest messages;
// - BM_OpenChat: the same, again and again in one running program; every iteration makes the chat
//   page afresh (the chat is closed between iterations), the engine and the QML engine are warm;
// - BM_ScrollChat: scrolling the list from the oldest to the newest message, one screen or more per
//   frame (at most 400 frames),
//   with the time of each frame (from moving the list to the frame being shown) and the interval
//   between shown frames, as median and 99th percentile;
// and the resident memory before opening, after opening and after scrolling through (in MB), with
// the growth of the process's own memory alone (`anon_growth_MB`: without the mapped pages of the
// chat's database file, which count in the resident memory once read).
// `engine_ms` is the part of an open spent until the controller reports the chat as open with
// messages to show (its own change signal, before the interface reacts to it: the newest messages
// of a long chat come before the rest); `ui_ms` the rest, to the first frame; `complete_ms` the time
// until the controller holds every message of the chat (medians). Each open waits for that before
// the chat is closed or scrolled.
// Meant to run under Xvfb with the software renderer (the defaults when a display is set:
// QT_QPA_PLATFORM=xcb, QT_QUICK_BACKEND=software); without a display it runs offscreen and says so
// in each benchmark's label.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QThread>
#include <QTimer>

#include "bench/app/bench_profile.h"
#include "bench/support/resident_memory.h"
#include "engine/chat_controller.h"
#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "tests/support/service_process.h"
#include "ui/app/controller_view.h"
#include "ui/app/interface.h"
#include "ui/app/vellamor_app.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;
using testing::runUntil;

constexpr int kMessages = 10'000;
constexpr double kMaxScrollFrames = 400;

QString gPlatformNote;  // "xcb/software", or why it is not

double residentMB() { return static_cast<double>(bench::residentKilobytes()) / 1024.0; }
double anonymousMB() { return static_cast<double>(bench::residentKilobytes("self", "RssAnon:")) / 1024.0; }

// Messages of everyday lengths: mostly one line, some a few lines, some long paragraphs; Chinese,
// English and emoji.
std::string messageText(int n) {
    switch (n % 10) {
    case 0: return "好的 👍";
    case 1: return "message number " + std::to_string(n) + " with some ordinary text in it";
    case 2: return "明天下午三点在老地方见，记得带上那本书。第 " + std::to_string(n) + " 条";
    case 3:
        return "A longer message that wraps over several lines in the bubble: we talked about the trip, the "
               "tickets, who brings what and when to meet at the station. Number " +
               std::to_string(n) + ".";
    case 4: return "ok";
    case 5: return "第一行\n第二行\n第三行 🎉";
    case 6: return "Did you see the photos? 😀❤️";
    case 7:
        return "这是一段比较长的消息，用来检查多行文字的排版：我们今天讨论了周末的安排、谁去买菜、几点出发，"
               "以及如果下雨的话要不要改到室内。编号 " +
               std::to_string(n) + "。";
    case 8: return "👍";
    default: return "see you " + std::to_string(n);
    }
}

// The shown item with this name under `item` (depth first), or nullptr.
QQuickItem* findShown(QQuickItem* item, const QString& key) {
    if (item->objectName() == key && item->isVisible()) return item;
    for (QQuickItem* child : item->childItems()) {
        if (QQuickItem* found = findShown(child, key)) return found;
    }
    return nullptr;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(at, values.size() - 1)];
}

// The service and the profile, made once for all benchmarks.
struct Fixture {
    testing::ServiceProcess service;
    bench::BenchProfile profile{service, 1, kMessages, messageText};
    [[nodiscard]] QString storageId() const { return QString::fromStdString(profile.storageIds.front()); }
};

std::unique_ptr<Fixture> gFixture;

Fixture& fixture() {
    if (!gFixture) gFixture = std::make_unique<Fixture>();
    return *gFixture;
}

// The program's application root and main window on the profile, until the chat-space list is shown.
class Program {
public:
    explicit Program(Fixture& fixture) : storageId_(fixture.storageId()) {
        VellamorAppOptions options;
        options.profileDirectory = fixture.profile.path();
        options.customize = [](ChatControllerOptions& o) {
            o.observeApplication = false;
            o.platformServices = false;
            o.watchNetwork = false;
            o.peerToPeer = false;
        };
        app_ = std::make_unique<VellamorApp>(std::move(options));
        engine_ = std::make_unique<QQmlApplicationEngine>();
        window_ = loadInterface(*engine_);
        if (!window_) throw std::runtime_error("the main window did not load");
        // Neither offscreen nor Xvfb without a window manager makes the window active.
        if (QObject* shield = window_->findChild<QObject*>(QStringLiteral("privacy-shield"))) {
            shield->setProperty("applicationState", static_cast<int>(Qt::ApplicationActive));
        }
        if (!runUntil([this] { return find("space-" + storageId_) != nullptr; }, 60s)) {
            throw std::runtime_error("the chat space was not listed (gate shown: " +
                                     std::to_string(app_->gateShown()) + ", " + app_->gateMessage().toStdString() + ")");
        }
        QObject::connect(window_, &QQuickWindow::beforeSynchronizing, window_, [this] { beforeSync(); },
                         Qt::DirectConnection);
        QObject::connect(window_, &QQuickWindow::frameSwapped, window_, [this] { swapped(); }, Qt::DirectConnection);
    }

    ~Program() {
        app_->dispose();
        try {
            testing::await(app_->controller()->closed(), 20s);
        } catch (...) {
        }
        engine_.reset();
        app_.reset();
    }

    QQuickItem* find(const QString& key) const {
        QQuickItem* root = window_->contentItem();
        while (root->parentItem()) root = root->parentItem();
        return findShown(root, key);
    }

    // Presses the chat space's row and runs the event loop until a frame shows the chat page with
    // its newest message. Returns the milliseconds from the press to that frame, in `engineMs` those
    // until the controller reported the chat as open and in `completeMs` those until it held every
    // message (it waits for that too); nullopt when it did not happen.
    std::optional<double> open(double& engineMs, double& completeMs) {
        QQuickItem* row = find("space-" + storageId_);
        if (!row) {
            std::fprintf(stderr, "the chat space's row is not shown\n");
            return std::nullopt;
        }
        ControllerView* view = app_->view();
        ChatController* controller = app_->controller();
        engineMs = -1;
        completeMs = -1;
        // The controller's own signal: the view's change signal is queued, and the open's answer
        // (which pushes the chat page and builds its first bubbles) runs before it arrives.
        const auto watch = QObject::connect(controller, &ChatController::stateChanged, view, [&, controller] {
            if (!controller->activeGroup() || QString::fromStdString(controller->activeGroup()->storageId()) != storageId_) {
                return;
            }
            const double now = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
            if (engineMs < 0 && !controller->messages().empty()) engineMs = now;
            if (completeMs < 0 && controller->messagesComplete() &&
                controller->messages().size() >= static_cast<std::size_t>(kMessages)) {
                completeMs = now;
            }
        }, Qt::DirectConnection);
        opening_ = true;
        shownAtSync_ = false;
        openedMs_.reset();
        clock_.start();
        QMetaObject::invokeMethod(row, "clicked");
        runUntil([this] { return openedMs_.has_value(); }, 30s);
        opening_ = false;
        if (openedMs_ && !runUntil([&] { return completeMs >= 0; }, 30s)) {
            std::fprintf(stderr, "the chat's messages did not all load\n");
            openedMs_.reset();
        }
        QObject::disconnect(watch);
        if (!openedMs_) {
            QQuickItem* list = find(QStringLiteral("message-list"));
            if (list) {
                QQuickItem* last = nullptr;
                const int count = list->property("count").toInt();
                QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, last), Q_ARG(int, count - 1));
                std::fprintf(stderr, "contentY %g contentHeight %g height %g last %p at %g\n",
                             list->property("contentY").toDouble(), list->property("contentHeight").toDouble(),
                             list->height(), static_cast<void*>(last), last ? last->mapToItem(list, QPointF()).y() : -1.0);
            }
            std::fprintf(stderr, "not opened: chat page %s, list count %d, active chat \"%s\", error \"%s\"\n",
                         find(QStringLiteral("chat-page")) ? "shown" : "not shown",
                         list ? list->property("count").toInt() : -1, qPrintable(view->activeStorageId()),
                         app_->controller()->error().value_or("").c_str());
        }
        return openedMs_;
    }

    // Goes back to the chat-space list and waits until the controller has closed the chat.
    bool close() {
        QQuickItem* back = find(QStringLiteral("back"));
        if (!back) {
            std::fprintf(stderr, "no back button\n");
            return false;
        }
        QMetaObject::invokeMethod(back, "clicked");
        const bool closed = runUntil(
            [this] {
                return find(QStringLiteral("chat-page")) == nullptr && app_->view()->activeStorageId().isEmpty() &&
                       find("space-" + storageId_) != nullptr;
            },
            30s);
        if (!closed) {
            std::fprintf(stderr, "not closed: chat page %s, active chat \"%s\", row %s\n",
                         find(QStringLiteral("chat-page")) ? "shown" : "not shown",
                         qPrintable(app_->view()->activeStorageId()), find("space-" + storageId_) ? "shown" : "not shown");
        }
        return closed;
    }

    // Scrolls the open chat's list from the top to the bottom, one screen per frame. Returns the
    // frame times (ms from moving the list to the shown frame) and the intervals between frames.
    bool scroll(std::vector<double>& frameMs, std::vector<double>& intervalMs) {
        QQuickItem* list = find(QStringLiteral("message-list"));
        QQuickItem* page = find(QStringLiteral("chat-page"));
        if (!list || !page) return false;
        // As when the user has scrolled: the list no longer follows the newest message.
        page->setProperty("followLatest", false);
        QMetaObject::invokeMethod(list, "positionViewAtBeginning");
        // Let the list settle at the top (delegates made, heights estimated anew).
        for (int i = 0; i < 5; ++i) waitForFrame();
        // One screen per frame, or more where that would take over kMaxScrollFrames frames: every
        // frame then shows a screen of bubbles not seen before (as in a fast flick).
        const double extent = list->property("contentHeight").toDouble();
        const double step = std::max(list->height(), extent / kMaxScrollFrames);
        QElapsedTimer sinceLast;
        bool first = true;
        int guard = 0;
        while (guard++ < 200'000) {
            const double y = list->property("contentY").toDouble();
            const bool atEnd = list->property("atYEnd").toBool();
            if (atEnd) break;
            QElapsedTimer frame;
            frame.start();
            list->setProperty("contentY", y + step);
            if (!waitForFrame()) return false;
            frameMs.push_back(static_cast<double>(frame.nsecsElapsed()) / 1e6);
            if (!first) intervalMs.push_back(static_cast<double>(sinceLast.nsecsElapsed()) / 1e6);
            first = false;
            sinceLast.start();
        }
        return true;
    }

    // Runs the event loop until the window has shown its next frame.
    bool waitForFrame() {
        swaps_ = 0;
        window_->update();
        return runUntil([this] { return swaps_ > 0; }, 10s);
    }

    QQuickWindow* window() const { return window_; }

private:
    // The state that this frame will draw: is the chat page shown with the newest message?
    void beforeSync() {
        if (!opening_ || QThread::currentThread() != window_->thread()) return;
        QQuickItem* page = find(QStringLiteral("chat-page"));
        QQuickItem* list = page ? findShown(page, QStringLiteral("message-list")) : nullptr;
        if (!list) return;
        const int count = list->property("count").toInt();
        if (count <= 0) return;
        QQuickItem* last = nullptr;
        QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem*, last), Q_ARG(int, count - 1));
        if (!last) return;
        const QPointF at = last->mapToItem(list, QPointF(0, 0));
        shownAtSync_ = at.y() < list->height() && at.y() + last->height() > 0;
    }

    void swapped() {
        ++swaps_;
        if (opening_ && shownAtSync_ && !openedMs_) openedMs_ = static_cast<double>(clock_.nsecsElapsed()) / 1e6;
    }

    QString storageId_;
    std::unique_ptr<VellamorApp> app_;
    std::unique_ptr<QQmlApplicationEngine> engine_;
    QQuickWindow* window_ = nullptr;
    QElapsedTimer clock_;
    bool opening_ = false;
    bool shownAtSync_ = false;
    std::optional<double> openedMs_;
    int swaps_ = 0;
};

void BM_FirstOpen(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<double> engine;
    std::vector<double> afterEngine;
    std::vector<double> complete;
    for (auto _ : state) {
        state.PauseTiming();
        Program program(f);
        state.ResumeTiming();
        double engineMs = 0;
        double completeMs = 0;
        const auto ms = program.open(engineMs, completeMs);
        if (!ms) {
            state.SkipWithError("the chat page did not show its messages");
            return;
        }
        state.SetIterationTime(*ms / 1000.0);
        engine.push_back(engineMs);
        afterEngine.push_back(*ms - engineMs);
        complete.push_back(completeMs);
    }
    state.counters["engine_ms"] = percentile(engine, 0.5);
    state.counters["ui_ms"] = percentile(afterEngine, 0.5);
    state.counters["complete_ms"] = percentile(complete, 0.5);
    state.SetLabel(gPlatformNote.toStdString());
}
BENCHMARK(BM_FirstOpen)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

void BM_OpenChat(benchmark::State& state) {
    Fixture& f = fixture();
    Program program(f);
    double engineMs = 0;
    double completeMs = 0;
    // One open and close first: later opens find the engine and the QML engine warm.
    if (!program.open(engineMs, completeMs) || !program.close()) {
        state.SkipWithError("the chat page did not open and close");
        return;
    }
    std::vector<double> engine;
    std::vector<double> afterEngine;
    std::vector<double> complete;
    for (auto _ : state) {
        const auto ms = program.open(engineMs, completeMs);
        if (!ms) {
            state.SkipWithError("the chat page did not show its messages");
            return;
        }
        state.SetIterationTime(*ms / 1000.0);
        engine.push_back(engineMs);
        afterEngine.push_back(*ms - engineMs);
        complete.push_back(completeMs);
        if (!program.close()) {
            state.SkipWithError("the chat page did not close");
            return;
        }
    }
    state.counters["engine_ms"] = percentile(engine, 0.5);
    state.counters["ui_ms"] = percentile(afterEngine, 0.5);
    state.counters["complete_ms"] = percentile(complete, 0.5);
    state.SetLabel(gPlatformNote.toStdString());
}
BENCHMARK(BM_OpenChat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);

void BM_ScrollChat(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        Program program(f);
        // Let the list of chat spaces settle before the baseline.
        for (int i = 0; i < 3; ++i) program.waitForFrame();
        const double before = residentMB();
        const double anonymousBefore = anonymousMB();
        double engineMs = 0;
        double completeMs = 0;
        const auto opened = program.open(engineMs, completeMs);
        if (!opened) {
            state.SkipWithError("the chat page did not show its messages");
            return;
        }
        for (int i = 0; i < 3; ++i) program.waitForFrame();
        const double afterOpen = residentMB();
        std::vector<double> frames;
        std::vector<double> intervals;
        QElapsedTimer clock;
        clock.start();
        if (!program.scroll(frames, intervals)) {
            state.SkipWithError("the list did not scroll");
            return;
        }
        state.SetIterationTime(static_cast<double>(clock.nsecsElapsed()) / 1e9);
        const double afterScroll = residentMB();
        const double anonymousAfterScroll = anonymousMB();
        state.counters["frames"] = static_cast<double>(frames.size());
        state.counters["frame_median_ms"] = percentile(frames, 0.5);
        state.counters["frame_p99_ms"] = percentile(frames, 0.99);
        state.counters["frame_max_ms"] = percentile(frames, 1.0);
        state.counters["interval_median_ms"] = percentile(intervals, 0.5);
        state.counters["interval_p99_ms"] = percentile(intervals, 0.99);
        state.counters["rss_before_MB"] = before;
        state.counters["rss_opened_MB"] = afterOpen;
        state.counters["rss_scrolled_MB"] = afterScroll;
        state.counters["rss_growth_MB"] = afterScroll - before;
        state.counters["anon_growth_MB"] = anonymousAfterScroll - anonymousBefore;
    }
    state.SetLabel(gPlatformNote.toStdString());
}
BENCHMARK(BM_ScrollChat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace hushwren

int main(int argc, char** argv) {
    // Xvfb and the software renderer unless told otherwise; offscreen without a display.
    if (!qEnvironmentVariableIsSet("QT_QUICK_BACKEND")) qputenv("QT_QUICK_BACKEND", "software");
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) {
        if (qEnvironmentVariableIsEmpty("DISPLAY")) {
            qputenv("QT_QPA_PLATFORM", "offscreen");
            hushwren::gPlatformNote = QStringLiteral("no display: offscreen, not Xvfb; ");
        } else {
            qputenv("QT_QPA_PLATFORM", "xcb");
        }
    }
    if (!qEnvironmentVariableIsSet("HUSHWREN_PEER_TO_PEER")) qputenv("HUSHWREN_PEER_TO_PEER", "0");
    QGuiApplication app(argc, argv);
    hushwren::gPlatformNote += QGuiApplication::platformName() + "/" + qEnvironmentVariable("QT_QUICK_BACKEND");
    std::fprintf(stderr, "platform: %s\n", qPrintable(hushwren::gPlatformNote));
    hushwren::prepareInterface();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    hushwren::gFixture.reset();
    return 0;
}
