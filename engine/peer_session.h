// What the controller needs of the open chat's peer-to-peer session: offering own envelopes to
// the authenticated peers, and stopping (the same pending result for every call).
#pragma once

#include <qcoro/qcorotask.h>

#include "core/envelope.h"

namespace hushwren {

class PeerSession {
public:
    virtual ~PeerSession() = default;
    virtual void broadcast(const Envelope& envelope) = 0;
    virtual QCoro::Task<void> stop() = 0;
};

}  // namespace hushwren
