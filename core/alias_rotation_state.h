// The rotation state of the device's temporary ID: the current ID, the chosen rotation limit, the
// messages already sent under the ID and the messages it may still serve. consume() gives the ID
// for the next message together with the state to store with it; a stored state never lets one
// ID serve more messages than both its budget and the current limit allow.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.h"

namespace hushwren {

struct AliasRotationState {
    std::string alias;
    std::int64_t limit = 1;   // 1, 10 or 50: messages per ID chosen by the user
    std::int64_t used = 0;    // 0 to 49: messages already sent under alias
    std::int64_t budget = 1;  // 1, 10 or 50: messages alias may serve

    struct Step;

    // A fresh state under a new ID.
    static AliasRotationState fresh(std::int64_t limit, std::string_view previousAlias = {});

    // Raises FormatError(kDamagedMessage) unless "v" is 1, "alias" a valid temporary ID, "limit"
    // and "budget" each 1, 10 or 50 and "used" an integer from 0 to 49.
    static AliasRotationState fromJson(const Json& json);
    // {"v": 1, "alias", "limit", "used", "budget"} in this order.
    [[nodiscard]] Json toJson() const;

    // Counts one message: the ID it goes out under and the state to store with it.
    [[nodiscard]] Step consume() const;

    // The state under another limit (1, 10 or 50, else FormatError(kLimitMessage)): a lower limit
    // takes effect for the current ID at once.
    [[nodiscard]] AliasRotationState withLimit(std::int64_t newLimit) const;

    static bool isLimit(std::int64_t value) { return value == 1 || value == 10 || value == 50; }

    bool operator==(const AliasRotationState&) const = default;

    static constexpr const char* kDamagedMessage = "临时ID计数状态损坏，已停止发送以避免重复使用";
    static constexpr const char* kLimitMessage = "仅支持每1、10或50条更换临时ID";
    // Opening the sealed state failed; the stored value is left untouched.
    static constexpr const char* kUnreadableMessage = "临时ID计数无法解密，已保留原数据并停止发送";
};

struct AliasRotationState::Step {
    AliasRotationState next;
    std::string alias;  // the ID for the message being sent
};

}  // namespace hushwren
