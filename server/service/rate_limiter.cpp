/*
 * Keeps fractional tokens per key and refills them lazily. refill derives the current level from
 * the time since updatedAt, capped at burst, so a bucket changes only when allow touches it.
 */
#include "server/service/rate_limiter.h"

#include <algorithm>
#include <cmath>

namespace hushwren::server {

void RateLimiter::configure(std::int64_t perMinute, std::int64_t burst) {
    // Tokens per millisecond; for example, 120 per minute gives 0.002.
    perMs_ = static_cast<double>(perMinute) / 60000.0;
    // A burst below 1 is raised to 1, so a new bucket admits at least one request.
    burst_ = static_cast<double>(std::max<std::int64_t>(burst, 1));
}

double RateLimiter::refill(const Bucket& bucket, std::int64_t nowMs) const {
    // A clock that went backwards counts as no elapsed time.
    const auto elapsed = static_cast<double>(std::max<std::int64_t>(nowMs - bucket.updatedAt, 0));
    return std::min(burst_, bucket.tokens + elapsed * perMs_);
}

bool RateLimiter::allow(const std::string& key, std::int64_t nowMs) {
    if (perMs_ <= 0) return true;
    auto [it, inserted] = buckets_.try_emplace(key, Bucket{burst_, nowMs});
    Bucket& bucket = it->second;
    bucket.tokens = refill(bucket, nowMs);
    bucket.updatedAt = nowMs;
    if (bucket.tokens < 1.0) return false;
    bucket.tokens -= 1.0;
    return true;
}

std::int64_t RateLimiter::retryAfterSeconds(const std::string& key, std::int64_t nowMs) const {
    const auto it = buckets_.find(key);
    if (perMs_ <= 0 || it == buckets_.end()) return 1;
    const double missing = 1.0 - refill(it->second, nowMs);
    if (missing <= 0) return 1;
    // For example, 0.4 tokens at 0.002 per millisecond: 0.6 missing takes 300 ms, and the ceiling
    // of 0.3 seconds is 1.
    return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(missing / perMs_ / 1000.0)));
}

void RateLimiter::prune(std::int64_t nowMs) {
    // A full bucket behaves like a new one, so dropping it changes no outcome.
    std::erase_if(buckets_, [&](const auto& entry) { return refill(entry.second, nowMs) >= burst_; });
}

}  // namespace hushwren::server
