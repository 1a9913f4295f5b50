/*
 * Implements the rules declared in rtc_protocol.h as free functions plus the small CandidateQueue:
 * picking ring neighbours, turning "signal" objects to and from JSON, bounding queued candidates,
 * parsing and building signaling frames, reading a connection's route from its statistics, and
 * reading the ICE server list. No state is shared between them; CandidateQueue holds only its own
 * vector. Malformed signals and ICE configurations raise std::invalid_argument, while an unusable
 * signaling frame or statistics report yields an empty optional.
 */
#include "services/rtc/rtc_protocol.h"

#include <algorithm>
#include <stdexcept>

namespace hushwren::rtc {

// Adding `own`, sorting and removing duplicates leaves `own` exactly once, so `i` is its index and
// n is at least 1. Example: own "c", online {"d","b","a","b"} gives {a,b,c,d}, n=4, i=2; j=1 takes
// d then b, j=2 takes a (position 0, then 4 wraps to 0 again and is skipped), j=3 wraps onto b and
// d again, so the result is {d,b,a}.
std::vector<std::string> ringNeighbours(const std::string& own, std::vector<std::string> online) {
    online.push_back(own);
    std::sort(online.begin(), online.end());
    online.erase(std::unique(online.begin(), online.end()), online.end());
    const auto n = static_cast<int>(online.size());
    const auto i = static_cast<int>(std::find(online.begin(), online.end(), own) - online.begin());
    std::vector<std::string> neighbours;
    const auto take = [&](int position) {
        // In C++ the remainder keeps the dividend's sign, so -1 % 4 is -1; adding n and taking the
        // remainder again maps it to 3, the last position.
        const auto& id = online[static_cast<std::size_t>(((position % n) + n) % n)];
        // On small rings both directions can wrap onto the same device, and this check keeps each
        // device only once.
        if (id != own && std::find(neighbours.begin(), neighbours.end(), id) == neighbours.end()) {
            neighbours.push_back(id);
        }
    };
    // Stopping at j < n keeps the loop from walking past the ring's distinct positions when fewer
    // than kRingReach devices lie on each side.
    for (int j = 1; j <= kRingReach && j < n; ++j) {
        take(i + j);
        take(i - j);
    }
    return neighbours;
}

Signal Signal::fromJson(const Json& json) {
    const auto invalid = [] { return std::invalid_argument("invalid signal"); };
    if (!json.is_object()) throw invalid();
    const auto kind = json.find("kind");
    if (kind == json.end() || !kind->is_string()) throw invalid();
    const auto& k = kind->get_ref<const std::string&>();
    if (k == "offer" || k == "answer") {
        const auto sdp = json.find("sdp");
        if (sdp == json.end() || !sdp->is_string()) throw invalid();
        // Offers and answers carry only their SDP; any other members of the object are ignored and
        // the candidate part stays default.
        return Signal{k == "offer" ? Kind::offer : Kind::answer, sdp->get<std::string>(), {}};
    }
    if (k != "candidate") throw invalid();
    const auto text = json.find("candidate");
    if (text == json.end() || !text->is_string()) throw invalid();
    IceCandidate candidate;
    candidate.candidate = text->get<std::string>();
    // An absent sdpMid and an explicit null are treated alike and leave the optional empty; any
    // other non-string value rejects the whole signal.
    if (const auto mid = json.find("sdpMid"); mid != json.end() && !mid->is_null()) {
        if (!mid->is_string()) throw invalid();
        candidate.sdpMid = mid->get<std::string>();
    }
    if (const auto index = json.find("sdpMLineIndex"); index != json.end() && !index->is_null()) {
        // The index must be an integer from 0 to 65535; an empty result from jsonInteger rejects
        // the signal.
        const auto value = jsonInteger(*index, 0, 65535);
        if (!value) throw invalid();
        candidate.sdpMLineIndex = static_cast<int>(*value);
    }
    return fromCandidate(std::move(candidate));
}

Json Signal::toJson() const {
    Json json = Json::object();
    switch (kind) {
    case Kind::offer:
    case Kind::answer:
        json["kind"] = kind == Kind::offer ? "offer" : "answer";
        json["sdp"] = sdp;
        break;
    case Kind::candidate:
        json["kind"] = "candidate";
        json["candidate"] = candidate.candidate;
        // Absent optionals are written as JSON null, which fromJson reads back as absent, so a
        // candidate signal survives a round trip unchanged.
        json["sdpMid"] = candidate.sdpMid ? Json(*candidate.sdpMid) : Json(nullptr);
        json["sdpMLineIndex"] = candidate.sdpMLineIndex ? Json(*candidate.sdpMLineIndex) : Json(nullptr);
        break;
    }
    return json;
}

bool CandidateQueue::push(IceCandidate candidate) {
    // With 128 items queued, the 129th candidate is refused and the queue is left as it was.
    if (items_.size() >= kMaxQueuedCandidates) return false;
    items_.push_back(std::move(candidate));
    return true;
}

std::optional<Json> parseSignalingFrame(const QString& text) {
    // The length is checked in UTF-16 code units before any conversion, so an oversized frame is
    // never converted or parsed.
    if (text.size() > kMaxSignalingChars) return std::nullopt;
    auto json = parseJson(text.toStdString());
    if (!json || !json->is_object()) return std::nullopt;
    return json;
}

std::string signalFrame(const std::string& to, const Signal& signal) {
    Json frame = Json::object();
    frame["type"] = "signal";
    frame["to"] = to;
    frame["signal"] = signal.toJson();
    return dumpJson(frame);
}

namespace {

const std::string* textMember(const Json& object, const char* key) {
    const auto it = object.find(key);
    // The returned pointer points into `object` and stays valid only as long as that JSON value
    // does.
    return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool isType(const Json& report, const char* type) {
    const auto* t = report.is_object() ? textMember(report, "type") : nullptr;
    return t && *t == type;
}

}  // namespace

std::optional<std::string> routeFromStatistics(const Json& reports) {
    if (!reports.is_array()) return std::nullopt;
    std::optional<std::string> selectedId;
    for (const auto& report : reports) {
        if (!isType(report, "transport")) continue;
        const auto* id = textMember(report, "selectedCandidatePairId");
        // Every transport report overwrites the choice, so the last one in the list decides, and a
        // last one without the member clears an id found earlier.
        selectedId = id ? std::optional<std::string>(*id) : std::nullopt;
    }
    const Json* pair = nullptr;
    if (selectedId) {
        for (const auto& report : reports) {
            const auto* id = isType(report, "candidate-pair") ? textMember(report, "id") : nullptr;
            if (id && *id == *selectedId) {
                pair = &report;
                break;
            }
        }
    }
    // Without a usable transport report, the first candidate pair that has succeeded and is
    // nominated stands in as the selected pair.
    if (!pair) {
        for (const auto& report : reports) {
            if (!isType(report, "candidate-pair")) continue;
            const auto* state = textMember(report, "state");
            const auto nominated = report.find("nominated");
            if (state && *state == "succeeded" && nominated != report.end() && nominated->is_boolean() &&
                nominated->get<bool>()) {
                pair = &report;
                break;
            }
        }
    }
    if (!pair) return std::nullopt;
    const auto* local = textMember(*pair, "localCandidateId");
    const auto* remote = textMember(*pair, "remoteCandidateId");
    // Any report whose id matches either candidate of the pair is checked; one relay candidate on
    // either side is enough for "relay".
    for (const auto& report : reports) {
        const auto* id = report.is_object() ? textMember(report, "id") : nullptr;
        if (!id || !((local && *id == *local) || (remote && *id == *remote))) continue;
        const auto* type = textMember(report, "candidateType");
        if (type && *type == "relay") return "relay";
    }
    // Also reached when the candidate reports are missing or have no candidateType, so the pair
    // alone yields "direct".
    return "direct";
}

std::vector<IceServer> iceServersFrom(const Json& configuration) {
    const auto invalid = [] { return std::invalid_argument("invalid ICE configuration"); };
    if (!configuration.is_object()) throw invalid();
    const auto list = configuration.find("iceServers");
    if (list == configuration.end() || !list->is_array()) throw invalid();
    std::vector<IceServer> servers;
    for (const auto& entry : *list) {
        if (!entry.is_object()) throw invalid();
        IceServer server;
        const auto urls = entry.find("urls");
        if (urls == entry.end()) throw invalid();
        // "urls" may be one string or a non-empty array of strings; an empty array, a missing
        // member or any other type rejects the whole configuration.
        if (urls->is_string()) {
            server.urls.push_back(urls->get<std::string>());
        } else if (urls->is_array() && !urls->empty()) {
            for (const auto& url : *urls) {
                if (!url.is_string()) throw invalid();
                server.urls.push_back(url.get<std::string>());
            }
        } else {
            throw invalid();
        }
        // Pairing each key with a pointer to its field runs one check for both members: absent or
        // null leaves the field empty, and a non-string rejects the configuration.
        for (const auto& [key, target] : {std::pair{"username", &server.username}, std::pair{"credential", &server.credential}}) {
            const auto value = entry.find(key);
            if (value == entry.end() || value->is_null()) continue;
            if (!value->is_string()) throw invalid();
            *target = value->get<std::string>();
        }
        servers.push_back(std::move(server));
    }
    return servers;
}

}  // namespace hushwren::rtc
