/*
 * Dispose runs once: it marks disposed, advances the generation and disconnects every receiver of
 * nativeEvent.
 */
#include "services/notify/background_connection_service.h"

namespace hushwren {

void BackgroundConnectionService::dispose() {
    if (disposed_) return;
    disposed_ = true;
    generation_ += 1;
    disconnect(this, &BackgroundConnectionService::nativeEvent, nullptr, nullptr);
}

}  // namespace hushwren
