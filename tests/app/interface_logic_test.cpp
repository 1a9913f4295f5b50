// The decisions behind the screens, without a window: the security check gate, the forms of names
// shown on the home screen, how the message list takes a new list, and the requests made of the
// host program.
#include <gtest/gtest.h>

#include <chrono>

#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "tests/support/await_task.h"
#include "tests/support/event_loop.h"
#include "ui/app/app_actions.h"
#include "ui/app/controller_view.h"
#include "ui/app/gate_decision.h"
#include "ui/app/message_list_model.h"
#include "ui/app/space_list_model.h"

namespace hushwren {
namespace {

using namespace std::chrono_literals;

TEST(GateDecision, ShownOnlyForAReadyConfiguredClientThatMayNotTakePart) {
    struct Case {
        bool ready, configured, allowed, history;
        bool shown;
    };
    const Case cases[] = {
        {false, true, false, false, false},  // still starting: the start-up screen
        {true, false, false, false, false},  // no service yet: the first-use screen
        {true, true, true, false, false},    // allowed: normal screens
        {true, true, false, true, false},    // the user chose local history
        {true, true, false, false, true},
    };
    for (const Case& c : cases) {
        GateInputs in;
        in.ready = c.ready;
        in.configured = c.configured;
        in.participationAllowed = c.allowed;
        in.viewingLocalHistory = c.history;
        EXPECT_EQ(decideGate(in).shown, c.shown)
            << c.ready << c.configured << c.allowed << c.history;
    }
}

TEST(GateDecision, MessageAndUpdateFlagFollowTheBlock) {
    GateInputs in;
    in.ready = in.configured = true;
    const GateDecision unverified = decideGate(in);
    EXPECT_EQ(unverified.message, QString::fromUtf8(kPolicyCheckMessage));
    EXPECT_FALSE(unverified.updateRequired);

    in.blockMessage = "请更新 Hushwren 后继续参与讨论。本机聊天记录和待发消息仍然保留。";
    in.blockRetryable = false;
    in.policyRefreshing = true;
    const GateDecision tooOld = decideGate(in);
    EXPECT_EQ(tooOld.message.toStdString(), *in.blockMessage);
    EXPECT_TRUE(tooOld.updateRequired);
    EXPECT_TRUE(tooOld.checking);

    in.blockRetryable = true;  // the policy could not be fetched: no update is demanded
    EXPECT_FALSE(decideGate(in).updateRequired);
}

TEST(HomeTexts, DisplayIdsAndInitials) {
    EXPECT_EQ(ControllerView::displayIdOf(QStringLiteral("临时·青鸟42")), QStringLiteral("青鸟42"));
    EXPECT_EQ(ControllerView::displayIdOf(QStringLiteral("临时")), QStringLiteral("临时"));
    EXPECT_EQ(ControllerView::displayIdOf(QStringLiteral("a临时·b")), QStringLiteral("a临时·b"));
    EXPECT_EQ(SpaceListModel::firstGrapheme(QString()), QString());
    EXPECT_EQ(SpaceListModel::firstGrapheme(QStringLiteral("周末出走计划")), QStringLiteral("周"));
    // A family emoji and a flag are one character each.
    EXPECT_EQ(SpaceListModel::firstGrapheme(QStringLiteral("👨‍👩‍👧 home")), QStringLiteral("👨‍👩‍👧"));
    EXPECT_EQ(SpaceListModel::firstGrapheme(QStringLiteral("🇨🇭x")), QStringLiteral("🇨🇭"));
}

TEST(SpaceList, RowsUpdateInPlaceWhenTheSameSpacesRemain) {
    SpaceListModel model;
    Group a{.groupId = "g1", .server = "https://s", .name = "A", .ownerId = "me"};
    Group b{.groupId = "g2", .server = "https://s", .name = "B", .ownerId = "other"};
    model.setRows(SpaceListModel::rowsFor({a, b}, "me", {}, {}));
    ASSERT_EQ(model.count(), 2);
    EXPECT_TRUE(model.data(model.index(0), SpaceListModel::OwnedRole).toBool());
    EXPECT_FALSE(model.data(model.index(1), SpaceListModel::OwnedRole).toBool());

    int resets = 0;
    int changes = 0;
    QObject::connect(&model, &QAbstractItemModel::modelReset, [&] { ++resets; });
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&] { ++changes; });
    model.setRows(SpaceListModel::rowsFor({a, b}, "me", {"g2"}, {a.storageId()}));
    EXPECT_EQ(resets, 0);
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(model.data(model.index(0), SpaceListModel::BusyRole).toBool());
    EXPECT_TRUE(model.data(model.index(1), SpaceListModel::UnseenRole).toBool());

    model.setRows(SpaceListModel::rowsFor({b}, "me", {}, {}));
    EXPECT_EQ(resets, 1);
    EXPECT_EQ(model.count(), 1);
}

// A list of messages that stand in the same order in the new one gets the new ones as inserted
// rows, wherever they go (the rest of a chat before its newest messages, new ones at the end);
// anything else resets the list. A copy kept up to date from the signals alone ends equal to it.
TEST(MessageList, NewMessagesAroundTheShownOnesComeAsInsertedRows) {
    auto rows = [](const std::string& ids, const std::string& changed = "") {
        std::vector<MessageListModel::Row> out;
        for (const char id : ids) {
            MessageListModel::Row row;
            row.messageId = std::string(1, id);
            row.text = changed.find(id) == std::string::npos ? "text" : "changed";
            out.push_back(row);
        }
        return out;
    };
    struct Case {
        std::string before, after, changed;
        bool reset;
        int inserts;
    };
    const std::vector<Case> cases = {
        {"", "abc", "", false, 1},       {"abc", "abcde", "", false, 1},    {"xyz", "abcxyz", "", false, 1},
        {"cx", "abcdxy", "", false, 3},  {"bd", "abcde", "d", false, 3},     {"abc", "abc", "b", false, 0},
        {"abc", "acb", "", true, 0},     {"abc", "ab", "", true, 0},         {"ab", "xyz", "", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.before + " -> " + c.after);
        MessageListModel model;
        model.setRows(rows(c.before));
        std::vector<std::string> mirror;
        for (int i = 0; i < model.count(); ++i) mirror.push_back(model.messageIdAt(i).toStdString());
        int resets = 0;
        int inserts = 0;
        std::vector<std::string> changed;
        QObject::connect(&model, &QAbstractItemModel::modelReset, [&] {
            ++resets;
            mirror.clear();
            for (int i = 0; i < model.count(); ++i) mirror.push_back(model.messageIdAt(i).toStdString());
        });
        QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
            ++inserts;
            for (int i = first; i <= last; ++i) {
                mirror.insert(mirror.begin() + i, model.messageIdAt(i).toStdString());
            }
        });
        QObject::connect(&model, &QAbstractItemModel::dataChanged, [&](const QModelIndex& at) {
            changed.push_back(mirror[static_cast<std::size_t>(at.row())]);
        });
        model.setRows(rows(c.after, c.changed));
        EXPECT_EQ(resets, c.reset ? 1 : 0);
        EXPECT_EQ(inserts, c.inserts);
        EXPECT_EQ(model.rows(), rows(c.after, c.changed));
        std::vector<std::string> expected;
        for (const char id : c.after) expected.emplace_back(1, id);
        EXPECT_EQ(mirror, expected);
        if (!c.reset) {
            std::vector<std::string> expectChanged;
            for (const char id : c.changed) {
                if (c.before.find(id) != std::string::npos) expectChanged.emplace_back(1, id);
            }
            EXPECT_EQ(changed, expectChanged);
        }
    }
}

// ---- Requests made of the host ----

std::string openFailure(std::chrono::milliseconds limit) {
    try {
        testing::await(AppActions::openUpdatePage(limit), 30s);
    } catch (const AppActionError& e) {
        return e.code() + ": " + e.what();
    }
    return "";
}

TEST(AppActions, OpenUpdatePageAnswersFailsOrTimesOut) {
    AppActions::setHandler({});
    EXPECT_EQ(openFailure(1s).substr(0, 16), "missing_handler:");

    QString asked;
    AppActions::setHandler([&asked](QString method) -> QCoro::Task<void> {
        asked = method;
        co_return;
    });
    EXPECT_EQ(openFailure(1s), "");
    EXPECT_EQ(asked, QStringLiteral("openUpdatePage"));

    AppActions::setHandler([](QString) -> QCoro::Task<void> {
        throw AppActionError("open_update_page", "Could not open the download page.");
        co_return;
    });
    EXPECT_EQ(openFailure(1s), "open_update_page: Could not open the download page.");

    // A host that does not answer in time: the request fails at its time limit, and the late
    // answer changes nothing.
    bool answered = false;
    AppActions::setHandler([&answered](QString) -> QCoro::Task<void> {
        QTimer late;
        late.setSingleShot(true);
        late.start(600ms);
        co_await qCoro(late).waitForTimeout();
        answered = true;
    });
    EXPECT_EQ(openFailure(200ms).substr(0, 8), "timeout:");
    EXPECT_TRUE(testing::runUntil([&] { return answered; }, 5s));
    AppActions::setHandler({});
}

}  // namespace
}  // namespace hushwren
