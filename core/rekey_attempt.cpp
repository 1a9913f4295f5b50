/*
 * Creates, parses and serialises a pending key rotation. create draws a fresh rotation ID,
 * fromJson checks a stored record field by field, and toJson writes the same three keys back.
 */
#include "core/rekey_attempt.h"

#include "core/errors.h"
#include "core/patterns.h"
#include "core/random.h"

namespace hushwren {

RekeyAttempt RekeyAttempt::create(std::int64_t expectedKeyEpoch, std::vector<WrappedGroupKey> wrappedKeys) {
    return {uuidV4(), expectedKeyEpoch, std::move(wrappedKeys)};
}

RekeyAttempt RekeyAttempt::fromJson(const Json& json) {
    if (!json.is_object()) throw FormatError(kRecordFormatMessage);
    const auto rotationId = json.find("rotationId");
    const auto expected = json.find("expectedKeyEpoch");
    const auto wrapped = json.find("wrappedKeys");
    // Every top-level field is checked before any is copied, so one bad field rejects the whole
    // record with the same message.
    if (rotationId == json.end() || !rotationId->is_string() ||
        !isUuidV4(rotationId->get_ref<const std::string&>()) || expected == json.end() ||
        !jsonInteger(*expected, 0, kMaxSafeInteger) || wrapped == json.end() || !wrapped->is_array()) {
        throw FormatError(kRecordFormatMessage);
    }
    RekeyAttempt attempt;
    attempt.rotationId = rotationId->get<std::string>();
    attempt.expectedKeyEpoch = *jsonInteger(*expected, 0, kMaxSafeInteger);
    attempt.wrappedKeys.reserve(wrapped->size());
    // Each wrapped key is parsed in turn; a failure in WrappedGroupKey::fromJson propagates and
    // ends the whole read.
    for (const auto& item : *wrapped) attempt.wrappedKeys.push_back(WrappedGroupKey::fromJson(item));
    return attempt;
}

Json RekeyAttempt::toJson() const {
    Json keys = Json::array();
    for (const auto& key : wrappedKeys) keys.push_back(key.toJson());
    Json j = Json::object();
    j["rotationId"] = rotationId;
    j["expectedKeyEpoch"] = expectedKeyEpoch;
    j["wrappedKeys"] = std::move(keys);
    return j;
}

}  // namespace hushwren
