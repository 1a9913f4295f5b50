// GroupPresence: the online count of each chat space, as a short-lived lease per storageId. The
// chat controller feeds it the presence fields of group summaries (from the group list and from
// watch states) and reads countFor() for the home list and the chat page; a count disappears by
// itself once its lease ends, at most 90 seconds after the service observed it.
//
// Owned by the chat controller for its whole life; everything runs on the UI thread. Guarantees:
// - A newer observation (larger "presenceObservedAt") replaces a lease; an older or equal one
//   never does, so a late answer cannot overwrite fresher presence.
// - countFor() answers by the clock, not by the expiry timer: a lease is gone the moment it ends.
// - After dispose() every operation is ignored and onChanged is never called again.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QObject>
#include <QTimer>

#include "core/json.h"

namespace hushwren {

class GroupPresence : public QObject {
    Q_OBJECT

public:
    // Monotonic milliseconds.
    using Clock = std::function<std::int64_t()>;

    // Without a clock, a stopwatch started now is used (shared with the watches through clock()).
    explicit GroupPresence(Clock clock = {}, QObject* parent = nullptr);
    ~GroupPresence() override;

    void setOnChanged(std::function<void()> onChanged);

    // Takes the presence fields ("onlineCount", "presenceTtlMs", "presenceObservedAt") of the
    // summaries, keyed by storageId. `sentAt` is the clock time at which the request that brought
    // them was sent; the time since then is taken off each lease. With `replace`, leases of chat
    // spaces absent from `summaries` are dropped.
    void accept(const std::map<std::string, Json>& summaries, bool replace, std::int64_t sentAt);
    // Drops the leases that have ended (the expiry timer calls it too).
    void expire();
    void remove(const std::string& storageId);
    void clear();
    // The online count while the space's lease lasts; none otherwise.
    [[nodiscard]] std::optional<int> countFor(const std::string& storageId) const;
    [[nodiscard]] std::int64_t now() const;
    // The clock, valid for as long as anyone holds it (even after this object is gone).
    [[nodiscard]] Clock clock() const { return clock_; }
    void dispose();

    // Longest life of a lease, from the service's observation.
    static constexpr std::int64_t kMaxLeaseMs = 90'000;
    static constexpr int kMaxOnlineCount = 50;

private:
    struct Lease {
        int onlineCount = 0;
        std::int64_t presenceObservedAt = 0;
        std::int64_t expiresAt = 0;  // on the clock
    };

    void _scheduleExpiry();
    void _notify();

    Clock clock_;
    std::map<std::string, Lease> leases_;
    QTimer expiryTimer_;
    bool disposed_ = false;
    std::function<void()> onChanged_;
};

}  // namespace hushwren
