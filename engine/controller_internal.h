// Small helpers shared by the controller's source files.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <QObject>
#include <QString>
#include <QTimer>
#include <QUrl>

#include "core/group.h"
#include "core/json.h"
#include "services/connection/saved_connection.h"
#include "services/store/local_store.h"

namespace hushwren::engine_detail {

inline constexpr const char* kChatClosedMessage = "聊天已关闭，请重新打开原群";

// "/v1/groups/" + the group ID (percent-encoded, so an ID from the network can never change the
// path) + suffix.
inline QString groupPath(const std::string& groupId, const QString& suffix = {}) {
    return QStringLiteral("/v1/groups/") +
           QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(groupId))) + suffix;
}

// (Re)starts a single-shot timer that runs `fire` once.
inline void armTimer(QTimer& timer, QObject* context, std::chrono::milliseconds delay, std::function<void()> fire) {
    timer.stop();
    QObject::disconnect(&timer, &QTimer::timeout, nullptr, nullptr);
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, context, std::move(fire));
    timer.start(delay);
}

// A JSON integer or any number read as an integer (truncated); none for other types.
inline std::optional<std::int64_t> numberOf(const Json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) return static_cast<std::int64_t>(value.get<std::uint64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        if (d >= -9.2e18 && d <= 9.2e18) return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

inline std::optional<std::int64_t> numberAt(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key)) return std::nullopt;
    return numberOf(object[key]);
}

inline bool isTrue(const Json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_boolean() && object[key].get<bool>();
}

inline std::optional<std::string> textAt(const Json& object, const char* key) {
    if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return std::nullopt;
    return object[key].get<std::string>();
}

// The saved connection's steps reach the store (and, when resetting the policy floor, the
// controller) through this host.
class StoreConnectionHost : public ConnectionRestoreHost {
public:
    explicit StoreConnectionHost(LocalStore& store, std::function<void()> floorReset = {})
        : store_(store), floorReset_(std::move(floorReset)) {}
    QCoro::Task<void> writeSecret(std::string name, std::string value) override {
        co_await store_.writeSecret(std::move(name), std::move(value));
    }
    QCoro::Task<void> resetPolicyFloor() override {
        co_await store_.writeState(Json::object());
        if (floorReset_) floorReset_();
    }

private:
    LocalStore& store_;
    std::function<void()> floorReset_;
};

// The name of a group's local state entry: prefix + storageId.
inline std::string stateName(const char* prefix, const Group& group) { return prefix + group.storageId(); }

}  // namespace hushwren::engine_detail
