// Invites on the controller's side: creating an invite (registered with the service before it is
// recorded here), sharing it as a short code, resolving a code or parsing a pasted invite, and
// revoking. A connection change between the steps abandons the operation instead of acting on
// another service or group.
#include "core/base64.h"
#include "core/errors.h"
#include "core/random.h"
#include "core/short_invite_service.h"
#include "engine/chat_controller.h"
#include "engine/controller_internal.h"
#include "services/connection/default_connection.h"
#include "services/connection/server_address.h"

namespace hushwren {

using engine_detail::groupPath;

namespace {

// Added to nowMs() in createInvite to set the expiry. 86,400,000 ms is 24 hours, so an invite
// created at t expires at t + 86400000.
constexpr std::int64_t kInviteLifetimeMs = 86400000;

// Runs a short-code request, with the service's error codes turned into the user's sentences.
QCoro::Task<Json> shortCodeRequest(std::shared_ptr<ApiClient> client, QString method, QString path,
                                   std::optional<Json> body, ShortInviteRequest which) {
    try {
        co_return co_await client->request(std::move(method), std::move(path), std::move(body));
    } catch (const ApiException& e) {
        // Only codes that shortInviteErrorMessage maps for this request kind are reworded. The new
        // exception keeps the original code and status, so callers can still branch on them.
        // Unmapped ApiExceptions and every other exception pass on unchanged through the bare
        // rethrow.
        if (const auto message = shortInviteErrorMessage(which, e.code())) throw ApiException(*message, e.code(), e.status());
        throw;
    }
}

}  // namespace

InviteParseOptions ChatController::inviteParseOptions() const {
    InviteParseOptions parseOptions;
    // The example server is captured by value, so the normaliser does not read options_ when
    // Invite::parse calls it.
    parseOptions.normalise = [example = options_.settings.exampleServer](std::string_view address) {
        return normalizeServer(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), example)
            .toStdString();
    };
    const auto defaults = DefaultConnection::fromSettings(options_.settings).normalizedServer();
    // When the settings give no default server, parsing gets an empty string instead.
    parseOptions.defaultServer = defaults ? defaults->toStdString() : std::string();
    parseOptions.nowMs = nowMs();
    return parseOptions;
}

// The options are rebuilt on every call, so the clock and the default server are read at parse
// time and never cached.
Invite ChatController::parseInvite(const std::string& text) const { return Invite::parse(text, inviteParseOptions()); }

QCoro::Task<Invite> ChatController::createInvite(Group group) {
    LiveOperation live(this);
    // 1.
    _requireGroupSend(group);
    const auto client = api_;
    // The client and network generation are captured once. Each _checkClient after an await
    // compares against them, so a reconnect partway through abandons the invite instead of posting
    // to a different service.
    const int generation = networkGeneration_;
    _checkClient(client, group, generation);
    // 2.
    const auto key = co_await store_->groupKey(group);
    // An invite carries the group key itself, so one cannot be made without a stored key.
    if (!key) throw ApiException("缺少群密钥，请重新导入邀请码");
    // 3.
    const SecretBytes secret(randomBytes(32));
    const std::string inviteId = uuidV4();
    const std::int64_t expiresAt = nowMs() + kInviteLifetimeMs;
    // 4.
    _checkClient(client, group, generation);
    Json body{{"inviteId", inviteId},
              {"secretHash", crypto_.hash(secret.view())},
              {"expiresAt", expiresAt},
              {"maxUses", 49},
              {"keyEpoch", group.keyEpoch}};
    // The service is told first. If this POST throws, nothing is recorded locally.
    co_await client->request(QStringLiteral("POST"), groupPath(group.groupId, QStringLiteral("/invites")),
                             std::move(body));
    // 5.
    _checkClient(client, group, generation);
    co_await store_->addInvite(group, inviteId, expiresAt);
    // 6.
    Invite invite;
    invite.server = group.server;
    invite.groupId = group.groupId;
    invite.name = group.name;
    invite.inviteId = inviteId;
    invite.secret = b64(secret.view());
    invite.groupKey = b64(key->view());
    invite.expiresAt = expiresAt;
    invite.keyEpoch = group.keyEpoch;
    invite.protocolVersion = group.protocolVersion;
    invite.privacyEpoch = group.privacyEpoch;
    invite.minClientBuild = group.minClientBuild;
    co_return invite;
}

QCoro::Task<std::string> ChatController::shareInvite(Invite invite) {
    LiveOperation live(this);
    // 1.
    _requireParticipation();
    // An invite can only be shared through the service it names. The server strings must match
    // exactly.
    if (!api_ || api_->server().toStdString() != invite.server) throw ApiException("请先连接邀请码对应的服务");
    const auto client = api_;
    const int generation = networkGeneration_;
    // 2. to 4.
    auto request = ShortInviteService::prepareCreate(invite, client->server().toStdString());
    const Json answer = co_await shortCodeRequest(client, QStringLiteral("POST"), QString::fromStdString(request.path),
                                                  request.body, ShortInviteRequest::create);
    // If confirmCreate throws, the prepared code is never returned to the caller.
    ShortInviteService::confirmCreate(answer, invite);
    // 5.
    if (!_current(client, generation)) throw ConnectionChanged();
    _requireParticipation();
    co_return request.code;
}

QCoro::Task<Invite> ChatController::resolveInvite(std::string text) {
    // 1.
    if (!ShortInviteService::isCode(text)) co_return parseInvite(text);
    LiveOperation live(this);
    // 2.
    _requireParticipation();
    if (!api_) throw ApiException("请先连接聊天服务");
    const auto client = api_;
    const int generation = networkGeneration_;
    // 3. and 4.
    const auto request = ShortInviteService::prepareResolve(text);
    const Json answer = co_await shortCodeRequest(client, QStringLiteral("GET"), QString::fromStdString(request.path),
                                                  std::nullopt, ShortInviteRequest::resolve);
    Invite invite =
        ShortInviteService::openResolved(answer, request, client->server().toStdString(), inviteParseOptions());
    // 5.
    if (!_current(client, generation)) throw ConnectionChanged();
    _requireParticipation();
    co_return invite;
}

QCoro::Task<void> ChatController::revokeInvite(Group group, std::string inviteId) {
    LiveOperation live(this);
    const auto client = api_;
    const int generation = networkGeneration_;
    _checkClient(client, group, generation);
    co_await client->request(QStringLiteral("DELETE"),
                             groupPath(group.groupId, QStringLiteral("/invites/") +
                                                          QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(inviteId)))));
    // The local record is deleted only after the service accepted the DELETE and the connection is
    // still the same.
    _checkClient(client, group, generation);
    co_await store_->deleteInvite(group, inviteId);
}

}  // namespace hushwren
