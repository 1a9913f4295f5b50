/*
 * Turns the JSON configuration into a ServiceConfig and back, and provides the file helpers around
 * it. fromJson walks each section with a SectionReader that checks types and ranges, leaves absent
 * or null keys at their defaults and reports any key nobody asked for; cross-field checks run
 * after all reading. applyOverride edits the raw document by dotted path, so its values meet the
 * same checks once the document is parsed. writePrivateFile replaces a file atomically through a
 * temporary sibling.
 */
#include "server/service/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "core/random.h"

namespace hushwren::server {
namespace {

// Reads one JSON object of the configuration, remembering which keys it consumed so that the
// leftovers (typos, retired keys) can be reported.
class SectionReader {
public:
    // Holds a reference to the JSON, which must outlive the reader; the prefix names the section
    // in errors and is empty at the top level.
    SectionReader(const Json& object, std::string prefix) : object_(object), prefix_(std::move(prefix)) {
        if (!object_.is_object()) throw ConfigError(where("") + " must be a JSON object");
    }

    // Absent or null keeps the field's default; an out-of-range value reads, for example,
    // "policy.lifetimeSeconds" must be an integer from 1 to 900.
    void integer(const char* key, std::int64_t& field, std::int64_t min, std::int64_t max) {
        const Json* value = take(key);
        if (!value) return;
        const auto number = jsonInteger(*value, min, max);
        if (!number) {
            throw ConfigError(where(key) + " must be an integer from " + std::to_string(min) + " to " +
                              std::to_string(max));
        }
        field = *number;
    }

    // Any string is accepted, the empty one included.
    void text(const char* key, std::string& field) {
        const Json* value = take(key);
        if (!value) return;
        if (!value->is_string()) throw ConfigError(where(key) + " must be a text");
        field = value->get<std::string>();
    }

    void boolean(const char* key, bool& field) {
        const Json* value = take(key);
        if (!value) return;
        if (!value->is_boolean()) throw ConfigError(where(key) + " must be true or false");
        field = value->get<bool>();
    }

    // Items must be non-empty strings; an empty list itself is accepted here, so a check such as
    // "hosts" needing one entry comes later.
    void texts(const char* key, std::vector<std::string>& field, std::size_t maxCount) {
        const Json* value = take(key);
        if (!value) return;
        if (!value->is_array() || value->size() > maxCount) {
            throw ConfigError(where(key) + " must be a list of at most " + std::to_string(maxCount) + " texts");
        }
        std::vector<std::string> result;
        for (const auto& item : *value) {
            if (!item.is_string() || item.get<std::string>().empty()) {
                throw ConfigError(where(key) + " must hold non-empty texts only");
            }
            result.push_back(item.get<std::string>());
        }
        field = std::move(result);
    }

    // Marks the key used and yields null when it is absent or null, which readSection treats as no
    // section.
    const Json* section(const char* key) { return take(key); }

    // With prefix "limits", key "maxMembers" gives "limits.maxMembers" in quotes; an empty key
    // names the section, or the whole configuration at the top level.
    [[nodiscard]] std::string where(const std::string& key) const {
        if (key.empty()) return prefix_.empty() ? "the configuration" : "\"" + prefix_ + "\"";
        return "\"" + (prefix_.empty() ? key : prefix_ + "." + key) + "\"";
    }

    // Any key the code never asked for is an error, even one set to null.
    void finish() const {
        for (const auto& [key, value] : object_.items()) {
            if (!used_.contains(key)) throw ConfigError("unknown configuration key " + where(key));
        }
    }

private:
    // The key counts as consumed before the lookup, so a present null is treated as unset rather
    // than as unknown.
    const Json* take(const char* key) {
        used_.insert(key);
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }

    const Json& object_;
    std::string prefix_;
    std::set<std::string> used_;
};

// Runs only when the section is present and not null; its reader's prefix is the section key, and
// finish runs after the body so unknown nested keys are reported with that prefix.
template <typename Fn>
void readSection(SectionReader& parent, const char* key, Fn&& body) {
    if (const Json* section = parent.section(key)) {
        SectionReader reader(*section, key);
        body(reader);
        reader.finish();
    }
}

// Upper bound for settings with no tighter limit.
constexpr std::int64_t kBig = 9007199254740991;

}  // namespace

// Starts from the defaults of a fresh ServiceConfig; every recognised key overwrites one field
// after its check, and unknown keys fail at finish.
ServiceConfig ServiceConfig::fromJson(const Json& json) {
    ServiceConfig c;
    SectionReader r(json, "");
    r.text("listen", c.listen);
    r.texts("hosts", c.hosts, 64);
    r.text("accessCode", c.accessCode);
    r.text("certificateFile", c.certificateFile);
    r.text("keyFile", c.keyFile);
    r.text("caFile", c.caFile);
    r.text("policySigningKeyFile", c.policySigningKeyFile);
    r.text("databaseFile", c.databaseFile);
    readSection(r, "storage", [&](SectionReader& s) {
        s.text("kind", c.storage.kind);
        s.text("url", c.storage.url);
        // This check sits inside the section, so it runs only when "storage" is given; the default
        // kind is taken as is.
        if (c.storage.kind != "sqlite" && c.storage.kind != "postgresql") {
            throw ConfigError(s.where("kind") + " must be \"sqlite\" or \"postgresql\"");
        }
    });
    // Outside the section, so a PostgreSQL store needs a URL however the kind was set.
    if (c.storage.kind == "postgresql" && c.storage.url.empty()) {
        throw ConfigError("\"storage.url\" must name the PostgreSQL database when \"storage.kind\" is \"postgresql\"");
    }
    readSection(r, "policy", [&](SectionReader& s) {
        s.integer("minClientBuild", c.policy.minClientBuild, 1, kBig);
        s.integer("protocolVersion", c.policy.protocolVersion, 1, kBig);
        s.integer("privacyEpoch", c.policy.privacyEpoch, 1, kBig);
        s.integer("policyRevision", c.policy.policyRevision, 1, kBig);
        s.integer("lifetimeSeconds", c.policy.lifetimeSeconds, 1, 900);
    });
    r.integer("ticketLifetimeSeconds", c.ticketLifetimeSeconds, 1, 900);
    readSection(r, "presence", [&](SectionReader& s) {
        s.integer("ttlSeconds", c.presence.ttlSeconds, 1, 90);
        s.integer("watchLeaseSeconds", c.presence.watchLeaseSeconds, 60, 900);
    });
    readSection(r, "ice", [&](SectionReader& s) {
        s.texts("stunUrls", c.ice.stunUrls, 16);
        s.texts("turnUrls", c.ice.turnUrls, 16);
        s.text("turnSecret", c.ice.turnSecret);
        s.integer("credentialLifetimeSeconds", c.ice.credentialLifetimeSeconds, 600, 86400);
    });
    readSection(r, "quotas", [&](SectionReader& s) {
        s.integer("writesPerDevicePerDay", c.quotas.writesPerDevicePerDay, 0, kBig);
        s.integer("mediaBytesPerDevicePerDay", c.quotas.mediaBytesPerDevicePerDay, 0, kBig);
        s.integer("mediaBytesPerGroup", c.quotas.mediaBytesPerGroup, 0, kBig);
    });
    readSection(r, "rateLimits", [&](SectionReader& s) {
        s.integer("requestsPerMinute", c.rateLimits.requestsPerMinute, 0, 6000000);
        s.integer("burst", c.rateLimits.burst, 1, 1000000);
        s.integer("failedAuthPerMinute", c.rateLimits.failedAuthPerMinute, 0, 6000000);
    });
    r.integer("mediaRetentionDays", c.mediaRetentionDays, 0, 36500);
    r.integer("admissionHistorySeconds", c.admissionHistorySeconds, 0, 3153600000);
    readSection(r, "limits", [&](SectionReader& s) {
        s.integer("maxBodyBytes", c.limits.maxBodyBytes, 4096, 16777216);
        s.integer("maxMediaBodyBytes", c.limits.maxMediaBodyBytes, 1400000, 16777216);
        s.integer("maxFrameBytes", c.limits.maxFrameBytes, 4096, 16777216);
        s.integer("maxConnections", c.limits.maxConnections, 0, 1000000);
        s.integer("maxConnectionsPerAddress", c.limits.maxConnectionsPerAddress, 1, 1000000);
        s.integer("maxSocketsPerAddress", c.limits.maxSocketsPerAddress, 1, 1000000);
        s.integer("maxSocketsPerDevice", c.limits.maxSocketsPerDevice, 1, 1000000);
        s.integer("maxMembers", c.limits.maxMembers, 2, 50);
        s.integer("maxGroupsPerDevice", c.limits.maxGroupsPerDevice, 1, 100000);
        s.integer("maxJsonDepth", c.limits.maxJsonDepth, 4, 64);
        s.integer("maxInviteLifetimeSeconds", c.limits.maxInviteLifetimeSeconds, 60, 31536000);
    });
    r.boolean("logRequests", c.logRequests);
    r.finish();

    // These checks follow reading because they must hold for defaults as well as for given values.
    if (c.listen.empty()) throw ConfigError("\"listen\" must not be empty");
    if (c.hosts.empty()) throw ConfigError("\"hosts\" must name at least one host");
    // Each byte must lie from 0x21 to 0x7e, printable ASCII without space; an empty code passes
    // the loop.
    for (const char ch : c.accessCode) {
        if (static_cast<unsigned char>(ch) < 0x21 || static_cast<unsigned char>(ch) > 0x7e) {
            throw ConfigError("\"accessCode\" must consist of printable ASCII characters");
        }
    }
    if (c.accessCode.size() > 256) throw ConfigError("\"accessCode\" is too long");
    return c;
}

// Writes every setting under the key fromJson reads it from, secrets included, so a configuration
// that came from fromJson parses back to the same values.
Json ServiceConfig::toJson() const {
    Json j = Json::object();
    j["listen"] = listen;
    j["hosts"] = hosts;
    j["accessCode"] = accessCode;
    j["certificateFile"] = certificateFile;
    j["keyFile"] = keyFile;
    j["caFile"] = caFile;
    j["policySigningKeyFile"] = policySigningKeyFile;
    j["databaseFile"] = databaseFile;
    j["storage"] = {{"kind", storage.kind}, {"url", storage.url}};
    j["policy"] = {{"minClientBuild", policy.minClientBuild},
                   {"protocolVersion", policy.protocolVersion},
                   {"privacyEpoch", policy.privacyEpoch},
                   {"policyRevision", policy.policyRevision},
                   {"lifetimeSeconds", policy.lifetimeSeconds}};
    j["ticketLifetimeSeconds"] = ticketLifetimeSeconds;
    j["presence"] = {{"ttlSeconds", presence.ttlSeconds}, {"watchLeaseSeconds", presence.watchLeaseSeconds}};
    j["ice"] = {{"stunUrls", ice.stunUrls},
                {"turnUrls", ice.turnUrls},
                {"turnSecret", ice.turnSecret},
                {"credentialLifetimeSeconds", ice.credentialLifetimeSeconds}};
    j["quotas"] = {{"writesPerDevicePerDay", quotas.writesPerDevicePerDay},
                   {"mediaBytesPerDevicePerDay", quotas.mediaBytesPerDevicePerDay},
                   {"mediaBytesPerGroup", quotas.mediaBytesPerGroup}};
    j["rateLimits"] = {{"requestsPerMinute", rateLimits.requestsPerMinute},
                       {"burst", rateLimits.burst},
                       {"failedAuthPerMinute", rateLimits.failedAuthPerMinute}};
    j["mediaRetentionDays"] = mediaRetentionDays;
    j["admissionHistorySeconds"] = admissionHistorySeconds;
    j["limits"] = {{"maxBodyBytes", limits.maxBodyBytes},
                   {"maxMediaBodyBytes", limits.maxMediaBodyBytes},
                   {"maxFrameBytes", limits.maxFrameBytes},
                   {"maxConnections", limits.maxConnections},
                   {"maxConnectionsPerAddress", limits.maxConnectionsPerAddress},
                   {"maxSocketsPerAddress", limits.maxSocketsPerAddress},
                   {"maxSocketsPerDevice", limits.maxSocketsPerDevice},
                   {"maxMembers", limits.maxMembers},
                   {"maxGroupsPerDevice", limits.maxGroupsPerDevice},
                   {"maxJsonDepth", limits.maxJsonDepth},
                   {"maxInviteLifetimeSeconds", limits.maxInviteLifetimeSeconds}};
    j["logRequests"] = logRequests;
    return j;
}

void applyOverride(Json& document, const std::string& assignment) {
    const auto eq = assignment.find('=');
    if (eq == std::string::npos || eq == 0) throw ConfigError("--set expects key=value, got \"" + assignment + "\"");
    const std::string path = assignment.substr(0, eq);
    const std::string raw = assignment.substr(eq + 1);
    Json value = parseJson(raw).value_or(Json(raw));

    Json* node = &document;
    std::size_t start = 0;
    for (;;) {
        const auto dot = path.find('.', start);
        const std::string key = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (key.empty()) throw ConfigError("--set has an empty key in \"" + path + "\"");
        if (!node->is_object()) throw ConfigError("--set cannot descend into \"" + path + "\"");
        if (dot == std::string::npos) {
            (*node)[key] = std::move(value);
            return;
        }
        // operator[] inserts a null member for a missing key, which the next line turns into an
        // object.
        Json& next = (*node)[key];
        if (next.is_null()) next = Json::object();
        node = &next;
        start = dot + 1;
    }
}

// Binary mode keeps the bytes as stored.
std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ConfigError("cannot read " + path.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// A missing file gets a hint to run init; text that is not a JSON object is refused.
Json readConfigDocument(const std::filesystem::path& dataDir) {
    const auto path = dataDir / kConfigFileName;
    if (!std::filesystem::exists(path)) {
        throw ConfigError("no configuration at " + path.string() + "; run `hushwren-service init --data-dir " +
                          dataDir.string() + "` first");
    }
    auto document = parseJson(readWholeFile(path));
    if (!document || !document->is_object()) throw ConfigError(path.string() + " is not a JSON object");
    return *document;
}

// Writes to a uniquely named temporary file beside the target, created exclusively with mode 0600,
// loops until every byte is written, flushes it to disk, then renames it over the target so
// readers see the old content or the new, never a mix. On any failure the temporary file is
// removed and ConfigError raised.
void writePrivateFile(const std::filesystem::path& path, const std::string& content) {
    const auto temporary = path.string() + "." + uuidV4() + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw ConfigError("cannot write " + path.string());
    std::size_t written = 0;
    bool ok = true;
    while (written < content.size()) {
        const auto n = ::write(fd, content.data() + written, content.size() - written);
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ::close(fd);
    // A short write, failed fsync or failed rename all end here, leaving any existing target
    // untouched.
    if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw ConfigError("cannot write " + path.string());
    }
}

// Absolute paths are kept; relative ones hang off the data directory, so "tls/key.pem" becomes
// dataDir/tls/key.pem.
std::filesystem::path resolveInDataDir(const std::filesystem::path& dataDir, const std::string& path) {
    const std::filesystem::path p(path);
    return p.is_absolute() ? p : dataDir / p;
}

}  // namespace hushwren::server
