/*
 * Talks to the Secret Service through libsecret's blocking calls, each entry found by the
 * attributes app, profile and name of one static schema. Every call wraps its stop token in a
 * Cancellation whose GCancellable libsecret watches, and any GError goes to raise, which
 * classifies it and throws SecretStoreError. The Unavailable versus other-failure split made by
 * classifySecretServiceError is what lets chooseSecretBackend fall back to the file backend.
 */
#include "services/store/secret_service_backend.h"

#include <libsecret/secret.h>

#include <cstring>

namespace hushwren {
namespace {

const SecretSchema* schema() {
    // Built once and kept for the process, since every call passes its address; the entry with a
    // null name ends the attribute list.
    static const SecretSchema kSchema = {
        SecretServiceBackend::kSchemaName,
        SECRET_SCHEMA_NONE,
        {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"profile", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &kSchema;
}

// A GCancellable that is cancelled when the stop token is set, for the length of one call.
class Cancellation {
public:
    // If the token is already set, the stop_callback runs Cancel right here, so the libsecret call
    // starts out cancelled.
    explicit Cancellation(const std::stop_token& stop) : link_(stop, Cancel{owner_.cancellable}) {}
    [[nodiscard]] GCancellable* get() const { return owner_.cancellable; }
    [[nodiscard]] bool cancelled() const { return g_cancellable_is_cancelled(owner_.cancellable); }

private:
    struct Owner {
        GCancellable* cancellable = g_cancellable_new();
        Owner() = default;
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;
        ~Owner() { g_object_unref(cancellable); }
    };
    struct Cancel {
        GCancellable* cancellable;
        void operator()() const noexcept { g_cancellable_cancel(cancellable); }
    };
    Owner owner_;                        // destroyed last
    std::stop_callback<Cancel> link_;    // unlinked (waiting for a running cancel) before that
};

[[noreturn]] void raise(GError* error, bool cancelledByUs) {
    const auto failure = classifySecretServiceError(error->domain, error->code, cancelledByUs);
    // Classification yields TimedOut whenever cancelledByUs, so our own cancellation always gets
    // kSecretTimeoutMessage instead of GLib's text; the text is copied before the error is freed.
    std::string message = failure == SecretFailure::TimedOut && cancelledByUs ? kSecretTimeoutMessage
                                                                               : std::string(error->message);
    g_error_free(error);
    throw SecretStoreError(failure, message);
}

}  // namespace

SecretFailure classifySecretServiceError(std::uint32_t domain, int code, bool cancelledByUs) {
    // Checked first: our cancel arrives as G_IO_ERROR_CANCELLED, which would otherwise read as a
    // dismissed prompt and give Refused.
    if (cancelledByUs) return SecretFailure::TimedOut;
    if (domain == G_IO_ERROR) {
        if (code == G_IO_ERROR_CANCELLED) return SecretFailure::Refused;  // a dismissed prompt
        if (code == G_IO_ERROR_TIMED_OUT) return SecretFailure::TimedOut;
        return SecretFailure::Unavailable;  // no bus, empty or dead address, autolaunch impossible
    }
    if (domain == G_SPAWN_ERROR || domain == G_SPAWN_EXIT_ERROR) return SecretFailure::Unavailable;
    if (domain == G_DBUS_ERROR) {
        switch (code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_DISCONNECTED:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            return SecretFailure::Unavailable;
        case G_DBUS_ERROR_UNKNOWN_METHOD:  // no login collection: the keyring was never set up
        case G_DBUS_ERROR_UNKNOWN_OBJECT:
        case G_DBUS_ERROR_ACCESS_DENIED:
        case G_DBUS_ERROR_AUTH_FAILED:
            return SecretFailure::Refused;
        case G_DBUS_ERROR_TIMEOUT:
        case G_DBUS_ERROR_TIMED_OUT:
        case G_DBUS_ERROR_NO_REPLY:
            return SecretFailure::TimedOut;
        default:
            return SecretFailure::Failed;
        }
    }
    if (domain == SECRET_ERROR && (code == SECRET_ERROR_IS_LOCKED || code == SECRET_ERROR_NO_SUCH_OBJECT)) {
        return SecretFailure::Refused;
    }
    return SecretFailure::Failed;
}

SecretServiceBackend::SecretServiceBackend(std::string profile) : profile_(std::move(profile)) {}

std::optional<std::string> SecretServiceBackend::read(const std::string& name, std::stop_token stop) {
    Cancellation cancel(stop);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), cancel.get(), &error, "app", kApplication, "profile",
                                               profile_.c_str(), "name", name.c_str(), nullptr);
    // cancelled() reports whether the stop token fired during the call; raise never returns.
    if (error) raise(error, cancel.cancelled());
    // No error and no value means no entry of that name, which reads as none.
    if (!value) return std::nullopt;
    std::string result(value);
    secret_password_free(value);  // overwrites the copy libsecret held
    return result;
}

void SecretServiceBackend::write(const std::string& name, const std::string& value, std::stop_token stop) {
    Cancellation cancel(stop);
    GError* error = nullptr;
    const std::string label = "Hushwren: " + name;
    // Attributes equal to an existing item's make libsecret update that item, so a write
    // overwrites.
    secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), cancel.get(),
                               &error, "app", kApplication, "profile", profile_.c_str(), "name", name.c_str(),
                               nullptr);
    if (error) raise(error, cancel.cancelled());
}

void SecretServiceBackend::remove(const std::string& name, std::stop_token stop) {
    Cancellation cancel(stop);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), cancel.get(), &error, "app", kApplication, "profile", profile_.c_str(),
                               "name", name.c_str(), nullptr);
    // Clearing a name with no entry returns without an error, so nothing is thrown.
    if (error) raise(error, cancel.cancelled());
}

std::vector<std::string> SecretServiceBackend::list(std::stop_token stop) {
    Cancellation cancel(stop);
    GError* error = nullptr;
    // Searches by app and profile only, with SECRET_SEARCH_ALL so every match of this profile
    // comes back, not just the first.
    GList* items = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, cancel.get(), &error, "app",
                                               kApplication, "profile", profile_.c_str(), nullptr);
    if (error) raise(error, cancel.cancelled());
    std::vector<std::string> names;
    for (GList* l = items; l; l = l->next) {
        GHashTable* attributes = secret_retrievable_get_attributes(SECRET_RETRIEVABLE(l->data));
        // Items without a name attribute are skipped.
        if (const auto* name = static_cast<const char*>(g_hash_table_lookup(attributes, "name"))) {
            names.emplace_back(name);
        }
        g_hash_table_unref(attributes);
    }
    // Frees the list and drops the reference held on each item.
    g_list_free_full(items, g_object_unref);
    return names;
}

// A missing entry reads as none without error, so success only shows that a service answered; its
// errors reach chooseSecretBackend already classified.
void SecretServiceBackend::probe(std::stop_token stop) { (void)read("secret-store-probe", std::move(stop)); }

}  // namespace hushwren
