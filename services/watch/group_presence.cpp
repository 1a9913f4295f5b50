// Presence leases: acceptance of summaries, expiry and the expiry timer.
#include "services/watch/group_presence.h"

#include <algorithm>
#include <memory>

#include <QElapsedTimer>

namespace hushwren {

namespace {

// A valid presence summary: "onlineCount" 0..50, "presenceTtlMs" > 0, "presenceObservedAt" > 0.
struct Observation {
    int onlineCount;
    std::int64_t ttlMs;
    std::int64_t observedAt;
};

// Returns nothing when the summary is not an object or any of the three fields is missing or
// rejected by jsonInteger for its range; accept() treats that as grounds to drop the space's
// lease.
std::optional<Observation> observationOf(const Json& summary) {
    if (!summary.is_object()) return std::nullopt;
    const auto field = [&](const char* key, std::int64_t min, std::int64_t max) -> std::optional<std::int64_t> {
        const auto it = summary.find(key);
        if (it == summary.end()) return std::nullopt;
        return jsonInteger(*it, min, max);
    };
    const auto count = field("onlineCount", 0, GroupPresence::kMaxOnlineCount);
    const auto ttl = field("presenceTtlMs", 1, kMaxSafeInteger);
    const auto observed = field("presenceObservedAt", 1, kMaxSafeInteger);
    if (!count || !ttl || !observed) return std::nullopt;
    return Observation{static_cast<int>(*count), *ttl, *observed};
}

}  // namespace

// Without a clock, the stopwatch is owned by the lambda through a shared_ptr, so copies handed out
// by clock() keep it running after this object is gone. The expiry timer is single-shot because
// _scheduleExpiry re-arms it for the earliest lease after every change.
GroupPresence::GroupPresence(Clock clock, QObject* parent) : QObject(parent), clock_(std::move(clock)) {
    if (!clock_) {
        auto stopwatch = std::make_shared<QElapsedTimer>();
        stopwatch->start();
        clock_ = [stopwatch] { return static_cast<std::int64_t>(stopwatch->elapsed()); };
    }
    expiryTimer_.setSingleShot(true);
    connect(&expiryTimer_, &QTimer::timeout, this, &GroupPresence::expire);
}

GroupPresence::~GroupPresence() = default;

void GroupPresence::setOnChanged(std::function<void()> onChanged) {
    if (!disposed_) onChanged_ = std::move(onChanged);
}

std::int64_t GroupPresence::now() const { return clock_(); }

void GroupPresence::accept(const std::map<std::string, Json>& summaries, bool replace, std::int64_t sentAt) {
    if (disposed_) return;
    const std::int64_t t = now();
    // The time since the request left is clamped to 0..90,000, so a sentAt in the future costs
    // nothing. Example: ttl 60,000 sent 5,000 ms ago gives left 55,000 and expiresAt t + 55,000; a
    // ttl of 120,000 is first capped to 90,000.
    const std::int64_t age = std::clamp<std::int64_t>(t - sentAt, 0, kMaxLeaseMs);
    if (replace) {
        // Dropped before the loop, so absent spaces go even when every summary present is
        // rejected.
        std::erase_if(leases_, [&](const auto& entry) { return !summaries.contains(entry.first); });
    }
    for (const auto& [storageId, summary] : summaries) {
        const auto observation = observationOf(summary);
        // An unreadable summary removes the old count rather than leaving it to run on.
        if (!observation) {
            leases_.erase(storageId);
            continue;
        }
        const auto existing = leases_.find(storageId);
        // An equal or older observation leaves the existing lease, expiry included, untouched.
        if (existing != leases_.end() && existing->second.presenceObservedAt >= observation->observedAt) continue;
        const std::int64_t left = std::min(observation->ttlMs, kMaxLeaseMs) - age;
        if (left > 0) {
            leases_[storageId] = Lease{observation->onlineCount, observation->observedAt, t + left};
        } else {
            // The lease ended while the answer was in flight.
            leases_.erase(storageId);
        }
    }
    // expire() prunes and re-arms the timer, and may itself notify, so onChanged can run twice for
    // one accept.
    expire();
    _notify();
}

void GroupPresence::expire() {
    if (disposed_) return;
    const std::int64_t t = now();
    const std::size_t before = leases_.size();
    // A lease with expiresAt equal to now counts as ended, the same boundary countFor() uses.
    std::erase_if(leases_, [&](const auto& entry) { return entry.second.expiresAt <= t; });
    _scheduleExpiry();
    if (leases_.size() != before) _notify();
}

void GroupPresence::remove(const std::string& storageId) {
    if (disposed_) return;
    const bool removed = leases_.erase(storageId) > 0;
    // The removed lease may have been the one the timer was armed for.
    _scheduleExpiry();
    if (removed) _notify();
}

void GroupPresence::clear() {
    if (disposed_) return;
    expiryTimer_.stop();
    leases_.clear();
    // Notifies even when there was nothing to clear.
    _notify();
}

std::optional<int> GroupPresence::countFor(const std::string& storageId) const {
    if (disposed_) return std::nullopt;
    const auto it = leases_.find(storageId);
    if (it == leases_.end() || now() >= it->second.expiresAt) return std::nullopt;
    return it->second.onlineCount;
}

// Clearing onChanged_ is what keeps _notify silent from here on; every other method checks
// disposed_.
void GroupPresence::dispose() {
    disposed_ = true;
    expiryTimer_.stop();
    leases_.clear();
    onChanged_ = nullptr;
}

void GroupPresence::_scheduleExpiry() {
    expiryTimer_.stop();
    if (leases_.empty()) return;
    std::int64_t earliest = leases_.begin()->second.expiresAt;
    for (const auto& [id, lease] : leases_) earliest = std::min(earliest, lease.expiresAt);
    // The delay is clamped to 1..90,000 ms, so a lease already past its end fires the timer after
    // 1 ms and the value fits QTimer's int.
    expiryTimer_.start(static_cast<int>(std::clamp<std::int64_t>(earliest - now(), 1, kMaxLeaseMs)));
}

void GroupPresence::_notify() {
    if (disposed_ || !onChanged_) return;
    // Called through a copy so the callback may replace or clear onChanged_ while it runs.
    const auto onChanged = onChanged_;
    onChanged();
}

}  // namespace hushwren
