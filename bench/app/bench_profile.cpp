/*
 * Builds a benchmark profile in the temporary directory in two phases. First a real controller is
 * started on the directory with the file secret backend; it saves the service connection and
 * trust, and its device ID is kept before it is disposed and awaited closed. Then the store
 * database and the file secret backend are opened directly. Each space gets a joined group, a
 * fresh group key, one member (a newly made identity) and that member's encrypted messages,
 * ingested in pages.
 */
#include "bench/app/bench_profile.h"

#include <algorithm>
#include <stdexcept>

#include <QFile>

#include "core/base64.h"
#include "core/random.h"
#include "engine/chat_controller.h"
#include "engine/connection_trust.h"
#include "services/store/file_secret_backend.h"
#include "services/store/secret_backend_choice.h"
#include "services/store/secret_names.h"
#include "services/store/store_database.h"
#include "tests/support/await_task.h"
#include "tests/support/joined_group.h"

namespace hushwren::bench {

using namespace std::chrono_literals;
using testing::await;

BenchProfile::BenchProfile(const testing::ServiceProcess& service, int spaces, int messagesPerSpace, MessageText text) {
    // With no text function given, every message gets the same numbered line.
    if (!text) text = [](int n) { return "message number " + std::to_string(n) + " with some ordinary text in it"; };
    const std::string path = dir.path().toStdString();
    {
        // Selects the file secret backend for the profile, matching the controller's store option
        // below.
        QFile choice(dir.filePath(kSecretBackendChoiceFileName));
        choice.open(QIODevice::WriteOnly);
        choice.write("file");
    }
    // The identity, its temporary ID and the connection, made as the program makes them.
    std::string ownDeviceId;
    {
        ChatControllerOptions options;
        options.store.directory = dir.path();
        options.store.secretBackend = SecretBackendChoice::File;
        options.observeApplication = false;
        options.platformServices = false;
        options.watchNetwork = false;
        options.peerToPeer = false;
        ChatController controller(options);
        await(controller.initialize());
        // Initialization failing throws the controller's error, or "not ready" when it reports
        // none.
        if (!controller.ready()) throw std::runtime_error(controller.error().value_or("not ready"));
        ConnectionTrust trust;
        trust.policyKey = service.policyKey();
        trust.caCertificates = ConnectionTrust::readCertificates(QString::fromStdString(service.caFile()));
        const QString url = QString::fromStdString(service.url());
        const QString code = QString::fromStdString(service.accessCode());
        await(controller.saveConnection(url, code, trust));
        // Kept so saveMembers below can tell the device's own ID from the other member's.
        ownDeviceId = controller.identity().deviceId;
        controller.dispose();
        await(controller.closed(), 20s);
    }
    FileSecretBackend secrets(path);
    CryptoService crypto;
    Identity other = crypto.identity();
    StoreDatabase db;
    db.open(dir.filePath("vellamor-v1.db").toStdString());
    for (int s = 0; s < spaces; ++s) {
        Group group = testing::joinedGroup("Space " + std::to_string(s + 1), service.url(), other.deviceId);
        // A random 32-byte key per space, stored base64 under key version 1, the version encrypt
        // also uses.
        const SecretBytes key{randomBytes(32)};
        secrets.write(secret_name::groupKey(group.storageId(), 1), b64(key.view()), {});
        db.saveGroup(group);
        // The other member (the owner, who wrote every message): a chat shows only its members' messages.
        db.saveMembers(group, {Member{other.deviceId, other.publicKey, "临时·ABCDEF", std::nullopt, 12, 2, 2, 1}},
                       ownDeviceId);
        storageIds.push_back(group.storageId());
        std::int64_t seq = 1;
        // Pages of at most 1000: 2500 messages give pages starting at 0, 1000 and 2000, the last
        // holding 500.
        for (int first = 0; first < messagesPerSpace; first += 1000) {
            std::vector<Json> page;
            for (int n = first; n < std::min(messagesPerSpace, first + 1000); ++n) {
                Json j = crypto.encrypt(group.groupId, key.view(), other, 1, uuidV4(), std::nullopt, "临时·ABCDEF", text(n))
                             .toJson();
                // seq runs from 1 across all pages of a space; storedAt is a fixed base plus seq,
                // so timestamps rise with it.
                j["seq"] = seq;
                j["storedAt"] = 1'700'000'000'000 + seq;
                ++seq;
                page.push_back(std::move(j));
            }
            // seq - 1 is the last sequence number in this page.
            db.ingestPage(group, page, seq - 1, {}, {});
        }
    }
}

}  // namespace hushwren::bench
