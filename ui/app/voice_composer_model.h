// VoiceComposerModel: the state of the voice composer sheet — record (at most 30 seconds, with a
// level meter and the elapsed time), let the device disguise the voice, preview the disguised
// voice, send it to the chat the recording was made for, or discard it. It owns the sheet's
// VoiceCapture and preview player (made by a factory, so tests put a scripted recorder in place of
// the microphone) and drives them; VoiceComposer.qml shows it and the chat page reads `sent` and
// `closed`.
//
// Guarantees:
// - A recording can be sent only after a preview of that very recording has started.
// - Every new recording, leaving the window and closing raise the generation; a preview or send
//   that finishes for an older generation changes nothing.
// - Sending goes to the chat given in `storageId` only: when the controller's open chat is another
//   one (or none), the send fails with "聊天已经切换，请在原群重新录制" and nothing is sent.
// - The WAV never reaches QML: the copy handed to the controller is zeroed when the send ends, and
//   the capture zeroes its own when the recording is discarded, sent or replaced.
// - After a failed send the sheet stays open with the recording ready; while a send runs the sheet
//   cannot be closed.
// - Leaving the application window (any lifecycle state but resumed) cancels a recording with
//   "已离开录音窗口，录音已取消。需要时请重新录制。".
// Lives on the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "ui/app/controller_view.h"

namespace hushwren {

class VoiceCapture;

// The preview player as the composer drives it: VoicePlayback on the device, a stand-in in tests.
class VoicePreviewPlayer : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // Completes once playback has started (the bytes are copied before the call returns); fails
    // with VoiceCancelled when superseded, or with the player's error.
    virtual QCoro::Task<void> play(ByteView wav) = 0;
    virtual QCoro::Task<void> stop() = 0;
    virtual void dispose() = 0;
    [[nodiscard]] virtual bool playing() const = 0;

Q_SIGNALS:
    void playingChanged();
};

// A player on the device's sound output (VoicePlayback): the composer's preview and the voice
// bubbles play with one each.
[[nodiscard]] std::unique_ptr<VoicePreviewPlayer> deviceVoicePlayer();

// What one sheet records and previews with.
struct VoiceComposerParts {
    std::unique_ptr<VoiceCapture> capture;
    std::unique_ptr<VoicePreviewPlayer> player;
};

class VoiceComposerModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Set by the chat page: the controller's view, the chat the recording is for, and the message
    // the voice replies to ("" for none).
    Q_PROPERTY(hushwren::ControllerView* view READ view WRITE setView NOTIFY targetChanged)
    Q_PROPERTY(QString storageId READ storageId WRITE setStorageId NOTIFY targetChanged)
    Q_PROPERTY(QString replyTo READ replyTo WRITE setReplyTo NOTIFY targetChanged)

    Q_PROPERTY(Phase phase READ phase NOTIFY changed)
    Q_PROPERTY(int elapsedMs READ elapsedMs NOTIFY changed)
    Q_PROPERTY(double level READ level NOTIFY changed)
    Q_PROPERTY(int durationMs READ durationMs NOTIFY changed)
    Q_PROPERTY(bool playing READ playing NOTIFY changed)
    Q_PROPERTY(bool previewed READ previewed NOTIFY changed)
    Q_PROPERTY(bool previewing READ previewing NOTIFY changed)
    Q_PROPERTY(bool sending READ sending NOTIFY changed)
    Q_PROPERTY(bool canPreview READ canPreview NOTIFY changed)
    Q_PROPERTY(bool canSend READ canSend NOTIFY changed)
    Q_PROPERTY(bool canClose READ canClose NOTIFY changed)
    Q_PROPERTY(Notice notice READ notice NOTIFY changed)
    Q_PROPERTY(QString noticeSentence READ noticeSentence NOTIFY changed)
    Q_PROPERTY(QString message READ message NOTIFY changed)

public:
    // What the sheet shows, first match: recording; starting, processing or sending (busy); a
    // disguised recording ready; otherwise idle.
    enum Phase { Idle, Starting, Recording, Processing, Ready, Sending };
    Q_ENUM(Phase)

    // The composer's own error line. Sentence: a refusal of the send with a sentence of its own
    // (in `noticeSentence`, shown through the system text translation).
    enum Notice { NoNotice, PrepareFailed, PreviewFailed, SendFailed, ChatChanged, Sentence };
    Q_ENUM(Notice)

    static constexpr const char* kPrepareFailedMessage = "无法准备录音，请重试";
    static constexpr const char* kPreviewFailedMessage = "无法播放预览，请重试";
    static constexpr const char* kSendFailedMessage = "发送未完成，请检查网络后重试";
    static constexpr const char* kChatChangedMessage = "聊天已经切换，请在原群重新录制";

    using PartsFactory = std::function<VoiceComposerParts()>;
    // Sends the finished WAV (taking the bytes) to the chat `storageId`, replying to `replyTo`.
    using SendAction =
        std::function<QCoro::Task<void>(Bytes& wav, const QString& storageId, const QString& replyTo)>;

    explicit VoiceComposerModel(QObject* parent = nullptr);
    ~VoiceComposerModel() override;

    // The default input device, the effect worker and VoicePlayback.
    static VoiceComposerParts deviceParts();
    // Before the first recording (tests): where the capture and the player come from.
    void setPartsFactory(PartsFactory factory) { factory_ = std::move(factory); }
    // Tests: replaces the send through the controller's view (the open-chat check included).
    void setSendAction(SendAction action) { sendAction_ = std::move(action); }

    [[nodiscard]] ControllerView* view() const { return view_; }
    void setView(ControllerView* view);
    [[nodiscard]] QString storageId() const { return storageId_; }
    void setStorageId(const QString& storageId);
    [[nodiscard]] QString replyTo() const { return replyTo_; }
    void setReplyTo(const QString& replyTo);

    [[nodiscard]] Phase phase() const;
    [[nodiscard]] int elapsedMs() const;
    [[nodiscard]] double level() const;
    // The disguised recording's length (0 while there is none).
    [[nodiscard]] int durationMs() const { return durationMs_; }
    [[nodiscard]] bool playing() const;
    [[nodiscard]] bool previewed() const { return previewed_; }
    [[nodiscard]] bool previewing() const { return previewing_; }
    [[nodiscard]] bool sending() const { return sending_; }
    [[nodiscard]] bool canPreview() const { return phase() == Ready && !previewing_; }
    [[nodiscard]] bool canSend() const { return phase() == Ready && previewed_ && !previewing_; }
    [[nodiscard]] bool canClose() const { return !sending_; }
    [[nodiscard]] Notice notice() const { return notice_; }
    // The notice as a sentence ("" without one).
    [[nodiscard]] QString noticeSentence() const;
    // The capture's own reason for its last cancellation ("" for none).
    [[nodiscard]] QString message() const;
    [[nodiscard]] std::uint64_t generation() const { return generation_; }
    [[nodiscard]] VoiceCapture* capture() const { return parts_.capture.get(); }

    // ---- What the sheet's buttons call ----
    // Starts a recording (the record button and "record again"); ignored while one is starting,
    // recording or processing, and while sending.
    Q_INVOKABLE void record() { runRecord(); }
    // Stops the recording and applies the effect.
    Q_INVOKABLE void stop() { runStop(); }
    // Starts the preview, or stops it while it plays.
    Q_INVOKABLE void togglePreview() { runPreview(); }
    Q_INVOKABLE void send() { runSend(); }
    // Cancel: discards everything and emits closed(); ignored while sending.
    Q_INVOKABLE void close();
    // The application left the resumed state.
    Q_INVOKABLE void leaveWindow();

    // The same steps, completing when each has settled (failures end in the notice, never
    // raised).
    QCoro::Task<void> runRecord();
    QCoro::Task<void> runStop();
    QCoro::Task<void> runPreview();
    QCoro::Task<void> runSend();

Q_SIGNALS:
    void changed();
    void targetChanged();
    // The voice message was handed to the controller; the sheet has been closed.
    void sent();
    // The user cancelled the sheet.
    void closed();

private:
    // The capture and the player of the current sheet, made on first use after opening.
    VoiceComposerParts& parts();
    // Disposes the capture and the player; `later` deletes them from the event loop, so that
    // their own pending steps can still finish.
    void release(bool later);
    void partsChanged();
    void setNotice(Notice notice, QString sentence = {});
    QCoro::Task<void> sendThroughView(Bytes& wav, const QString& storageId, const QString& replyTo);

    PartsFactory factory_;
    SendAction sendAction_;
    VoiceComposerParts parts_;
    QList<QMetaObject::Connection> lifecycle_;
    QPointer<ControllerView> view_;
    QString storageId_;
    QString replyTo_;
    std::uint64_t generation_ = 0;
    std::uint64_t previewRun_ = 0;  // raised by every preview and by closing
    bool previewed_ = false;
    bool previewing_ = false;
    bool sending_ = false;
    int durationMs_ = 0;
    Notice notice_ = NoNotice;
    QString noticeSentence_;
};

}  // namespace hushwren
