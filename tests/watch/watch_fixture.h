// A GroupWatch under test with everything it talks to: its ApiClient, the presence clock, and a
// record of what reached the controller's callbacks (states with their poll-sent times, losses
// with their reasons). The watch is current while `current` is set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/connection/api_client.h"
#include "services/watch/group_presence.h"
#include "services/watch/group_watch.h"

namespace hushwren::testing {

struct WatchRecord {
    std::vector<Json> states;
    std::vector<std::int64_t> sentAt;
    std::vector<std::optional<std::string>> losses;
    std::vector<std::size_t> statesAtLoss;  // how many states had arrived when each loss came
    bool current = true;
};

struct WatchUnderTest {
    std::unique_ptr<ApiClient> api;
    GroupPresence presence;
    std::shared_ptr<WatchRecord> record = std::make_shared<WatchRecord>();
    std::unique_ptr<GroupWatch> watch;

    WatchUnderTest(std::unique_ptr<ApiClient> client, const std::string& groupId, GroupWatchTimings timings = {})
        : api(std::move(client)) {
        GroupWatchOptions options;
        options.client = api.get();
        options.groupId = groupId;
        options.isCurrent = [record = record] { return record->current; };
        options.clock = presence.clock();
        options.onState = [record = record](Json group, std::int64_t sentAt) -> QCoro::Task<void> {
            record->states.push_back(std::move(group));
            record->sentAt.push_back(sentAt);
            co_return;
        };
        options.onLost = [record = record](std::optional<std::string> reason) {
            record->losses.push_back(reason);
            record->statesAtLoss.push_back(record->states.size());
        };
        options.timings = timings;
        watch = std::make_unique<GroupWatch>(std::move(options));
    }
    ~WatchUnderTest() { watch.reset(); }

    [[nodiscard]] std::size_t states() const { return record->states.size(); }
    [[nodiscard]] std::size_t losses() const { return record->losses.size(); }
};

}  // namespace hushwren::testing
