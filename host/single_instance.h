// One running program per profile: the first start listens on a local socket named after the
// profile directory; a later start with the same profile tells it to come forward and exits.
#pragma once

#include <functional>

#include <QLocalServer>
#include <QObject>
#include <QString>

namespace hushwren {

class SingleInstance : public QObject {
    Q_OBJECT

public:
    explicit SingleInstance(const QString& profileDirectory, QObject* parent = nullptr);

    // True when another program runs on this profile (it has been asked to come forward).
    bool forwardToRunning();
    // Starts listening; `onActivate` runs whenever a later start asks this one to come forward.
    bool listen(std::function<void()> onActivate);

private:
    QString name_;
    QLocalServer server_;
    std::function<void()> onActivate_;
};

}  // namespace hushwren
