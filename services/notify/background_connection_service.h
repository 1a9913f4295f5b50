// BackgroundConnectionService: keeping a connection to the service while the program is in the
// background. This desktop build has no such facility: the controller's updates complete without
// effect and no native event is ever reported. Owned by the chat controller.
#pragma once

#include <QObject>
#include <QString>

namespace hushwren {

class BackgroundConnectionService : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    [[nodiscard]] bool disposed() const { return disposed_; }
    [[nodiscard]] int generation() const { return generation_; }
    // Marks the service disposed, moves the generation and ends the event stream.
    void dispose();

Q_SIGNALS:
    // A native event of the background-connection facility (none in this build).
    void nativeEvent(const QString& event);

private:
    bool disposed_ = false;
    int generation_ = 0;
};

}  // namespace hushwren
