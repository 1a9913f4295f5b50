// VoiceBubbleModel: what a voice message's bubble plays with. A tap loads the message's disguised
// WAV (decrypted by the chat controller) and plays it with the bubble's own player; a tap while it
// plays stops it. The WAV stays in C++: it is handed to the player and overwritten with zeros as
// soon as the player has it, or at once when the load finishes for a stale tap.
//
// Guarantees:
// - Every tap, leaving the application window (any state but resumed) and the bubble's removal
//   raise the play generation; a load that finishes for an older generation plays nothing.
// - A playback superseded by another (VoiceCancelled) shows nothing; any other failure of the
//   load or the player sets `failed` (the bubble offers to try again).
// - Leaving the window and removal stop the player (failures ignored) and end `loading`.
// Lives on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "ui/app/chat_view.h"
#include "ui/app/voice_composer_model.h"

namespace hushwren {

class VoiceBubbleModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Where the WAV comes from: the open chat's view and the voice message's ID.
    Q_PROPERTY(hushwren::ChatView* chat READ chat WRITE setChat NOTIFY targetChanged)
    Q_PROPERTY(QString messageId READ messageId WRITE setMessageId NOTIFY targetChanged)
    Q_PROPERTY(bool loading READ loading NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    Q_PROPERTY(bool failed READ failed NOTIFY changed)

public:
    // Loads the WAV of the bubble's message; the bubble zeroes the buffer after use.
    using LoadAction = std::function<QCoro::Task<std::shared_ptr<Bytes>>()>;
    using PlayerFactory = std::function<std::unique_ptr<VoicePreviewPlayer>()>;

    explicit VoiceBubbleModel(QObject* parent = nullptr);
    ~VoiceBubbleModel() override;

    // VoicePlayback.
    static std::unique_ptr<VoicePreviewPlayer> devicePlayer();
    // Tests: the player (before the first tap) and the load in place of the chat view's.
    void setPlayerFactory(PlayerFactory factory) { factory_ = std::move(factory); }
    void setLoadAction(LoadAction action) { loadAction_ = std::move(action); }

    [[nodiscard]] ChatView* chat() const { return chat_; }
    void setChat(ChatView* chat);
    [[nodiscard]] QString messageId() const { return messageId_; }
    void setMessageId(const QString& messageId);
    [[nodiscard]] bool loading() const { return loading_; }
    [[nodiscard]] bool playing() const { return player_ && player_->playing(); }
    [[nodiscard]] bool failed() const { return failed_; }
    [[nodiscard]] std::uint64_t generation() const { return generation_; }

    // The bubble's tap: plays, or stops while playing. Ignored while loading.
    Q_INVOKABLE void toggle();
    // The application left the resumed state.
    Q_INVOKABLE void leaveWindow();

    // The tap's steps, completing when they have settled (failures end in `failed`, never raised).
    QCoro::Task<void> runToggle();

Q_SIGNALS:
    void changed();
    void targetChanged();

private:
    VoicePreviewPlayer& player();
    QCoro::Task<std::shared_ptr<Bytes>> loadThroughChat();
    QCoro::Task<void> stopQuietly();

    PlayerFactory factory_;
    LoadAction loadAction_;
    std::unique_ptr<VoicePreviewPlayer> player_;
    QList<QMetaObject::Connection> lifecycle_;
    QPointer<ChatView> chat_;
    QString messageId_;
    std::uint64_t generation_ = 0;
    bool loading_ = false;
    bool failed_ = false;
};

}  // namespace hushwren
