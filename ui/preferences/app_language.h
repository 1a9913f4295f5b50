// AppLanguage: the interface language ("zh" or "en"), chosen by the user, kept in the preference
// file "language-v1.txt" and mirrored to the native side. The app shell creates one, loads it
// once at start and disposes it at the end; screens read `code`, call `tr` and switch it through
// `choose` (QML) or `select` (C++). Everything runs on the UI thread; file work runs off it.
//
// Guarantees: concurrent loads share one read; once the user has selected a language, a load
// that finishes later changes nothing; writes run one after another in call order and a failed
// write never blocks the next; native mirrors run one after another and their failures are
// ignored. After dispose() nothing is notified or changed; writes already queued still run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <QLocale>
#include <QObject>
#include <QPointer>
#include <QString>

#include <qcoro/qcoroqmltask.h>
#include <qcoro/qcorotask.h>

#include "services/common/serial_chain.h"

namespace hushwren {

class AppLanguage : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString code READ code NOTIFY codeChanged)
    Q_PROPERTY(bool isEnglish READ isEnglish NOTIFY codeChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)

public:
    // Yields the path of the preference file; called once per read and once per write.
    using Locate = std::function<QString()>;
    // Tells the native side the interface language. The default does nothing: this build has no
    // native language channel.
    using Mirror = std::function<QCoro::Task<void>(QString code)>;

    // `code` starts as "zh" when the initial locale's language is Chinese, else "en". An empty
    // `locate` means "language-v1.txt" in the application data directory.
    explicit AppLanguage(const QLocale& initial = QLocale(QLocale::English), Locate locate = {}, Mirror mirror = {},
                         QObject* parent = nullptr);

    [[nodiscard]] QString code() const { return _code; }
    [[nodiscard]] bool isEnglish() const { return _code == QLatin1String("en"); }
    [[nodiscard]] bool loaded() const { return _loaded; }
    [[nodiscard]] QLocale locale() const;

    // `en` in English, else `zh`. C++ callers pass QStrings: two string literals would otherwise
    // pick QObject's static translation function, so that overload is deleted.
    Q_INVOKABLE QString tr(const QString& zh, const QString& en) const;
    QString tr(const char* zh, const char* en) const = delete;

    // Reads the stored preference once and applies it unless the user has selected a language
    // meanwhile. Never fails; an unreadable, oversized or unknown preference counts as none.
    QCoro::Task<void> load();

    // Switches to `code` at once and stores it. Fails with std::invalid_argument for a code other
    // than "zh" or "en" (nothing changes), or when the preference cannot be written (the language
    // stays switched).
    QCoro::Task<void> select(QString code);

    // select() for QML: resolves to an empty text on success, else the failure's message.
    Q_INVOKABLE QCoro::QmlTask choose(const QString& code);

    void dispose();

Q_SIGNALS:
    void codeChanged();
    void loadedChanged();

private:
    struct SharedLoad;

    QCoro::Task<void> _read(std::shared_ptr<SharedLoad> shared);
    void _setCode(const QString& code);
    void _mirror(const QString& code);

    QString _code;
    bool _loaded = false;
    bool _disposed = false;
    std::uint64_t _generation = 0;         // raised by every accepted select
    std::shared_ptr<SharedLoad> _loading;  // the load in flight, while there is one
    Locate _locate;
    Mirror _mirrorFunction;
    QString _temporarySuffix;  // ".tmp-" and a number no other AppLanguage of this process uses
    SerialChain _writes;
    SerialChain _mirrors;
};

}  // namespace hushwren
