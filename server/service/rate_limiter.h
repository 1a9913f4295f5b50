// Token buckets by key (a device ID or a client address): each key may spend `burst` requests at
// once and regains `perMinute` requests per minute. A rate of 0 disables the limit. Buckets live
// in memory only; idle ones are pruned.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

namespace hushwren::server {

class RateLimiter {
public:
    RateLimiter(std::int64_t perMinute, std::int64_t burst) { configure(perMinute, burst); }

    void configure(std::int64_t perMinute, std::int64_t burst);

    // Takes one token; false (and no token taken) when the bucket is empty.
    bool allow(const std::string& key, std::int64_t nowMs);
    // Seconds until one token is available again (at least 1).
    [[nodiscard]] std::int64_t retryAfterSeconds(const std::string& key, std::int64_t nowMs) const;
    // Drops buckets that are full again.
    void prune(std::int64_t nowMs);

private:
    struct Bucket {
        double tokens = 0;
        std::int64_t updatedAt = 0;
    };
    [[nodiscard]] double refill(const Bucket& bucket, std::int64_t nowMs) const;

    double perMs_ = 0;
    double burst_ = 1;
    std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace hushwren::server
