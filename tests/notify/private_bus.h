// A private D-Bus session bus for one test: `dbus-daemon` started with its own configuration in a
// temporary directory (no service activation, so nothing on the machine can answer on it) and
// stopped by process ID. Nothing touches the user's session bus.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include <QDBusConnection>
#include <QString>

namespace hushwren::testing {

class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    [[nodiscard]] const QString& address() const { return address_; }
    // A new connection to the bus under that name (closed when the bus stops).
    QDBusConnection connect(const QString& name);

private:
    void stop();

    std::filesystem::path directory_;
    pid_t pid_ = -1;
    QString address_;
    QStringList connections_;
};

}  // namespace hushwren::testing
