// AppAppearance: the interface palette ("warm" or "black"), chosen by the user and kept either in
// secure storage (entry "appearance-v1", what the app uses) or in the preference file
// "appearance-v2.txt"; which of the two is fixed by the constructor. The app shell creates one,
// loads it at start and disposes it at the end; the settings screen switches it through `choose`.
//
// Guarantees: load and select run strictly one after another in call order; once select has been
// called, no load changes the palette; the palette changes only after the choice is stored, and a
// failed store fails that select, leaves the palette as it was and does not stop later steps.
// After dispose() nothing is notified or changed and no new choice is stored; a choice already
// queued is still stored.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QStringView>

#include <qcoro/qcoroqmltask.h>
#include <qcoro/qcorotask.h>

#include "services/common/serial_chain.h"

namespace hushwren {

enum class AppPalette { Warm, Black };

// "warm" or "black".
[[nodiscard]] QString appPaletteName(AppPalette palette);
// The palette of a stored or chosen name (exact, untrimmed), or nothing.
[[nodiscard]] std::optional<AppPalette> appPaletteFromName(QStringView name);

class AppAppearance : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString palette READ paletteName NOTIFY paletteChanged)

public:
    // Access to the platform's secure storage (the app wires LocalStore::readSecret/writeSecret).
    struct SecretAccess {
        std::function<QCoro::Task<std::optional<std::string>>(std::string name)> read;
        std::function<QCoro::Task<void>(std::string name, std::string value)> write;
    };
    // Yields the folder of the preference file; an empty function means the application data folder.
    using Directory = std::function<QString()>;

    // Secure-storage mode: the palette is the entry "appearance-v1".
    explicit AppAppearance(SecretAccess secrets, QObject* parent = nullptr);
    // File mode: the palette is "appearance-v2.txt" in `directory()`, at most 32 bytes.
    explicit AppAppearance(Directory directory, QObject* parent = nullptr);

    [[nodiscard]] AppPalette palette() const { return _palette; }
    [[nodiscard]] QString paletteName() const { return appPaletteName(_palette); }

    // Applies the stored palette ("warm" when none is stored or it cannot be read) unless a palette
    // has been selected. Never fails.
    QCoro::Task<void> load();

    // Stores `palette`, then shows it. Fails when it cannot be stored; the palette stays as it was.
    QCoro::Task<void> select(AppPalette palette);

    // select() for QML by name: resolves to an empty text on success, else the failure's message;
    // an unknown name changes nothing.
    Q_INVOKABLE QCoro::QmlTask choose(const QString& paletteName);

    void dispose();

Q_SIGNALS:
    void paletteChanged();

private:
    // What reads and writes the stored palette; copied into every step so that a queued step
    // never needs this object.
    struct Storage {
        bool inFile = false;
        SecretAccess secrets;  // secure-storage mode
        Directory directory;   // file mode
    };
    static QCoro::Task<std::optional<AppPalette>> _readStored(const Storage& storage);
    static QCoro::Task<void> _store(const Storage& storage, const QString& name);

    void _apply(AppPalette palette);

    Storage _storage;
    AppPalette _palette = AppPalette::Warm;
    bool _userSelected = false;
    bool _disposed = false;
    SerialChain _chain;
};

}  // namespace hushwren
