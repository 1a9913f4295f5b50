// The library side of PeerLink and DataLink. Observers run on the library's threads: they copy what
// they receive and post it to the Qt thread, holding only weak references to the link's state, so
// a link that has gone in the meantime simply receives nothing. Native objects are closed and
// released on the signaling thread; the shared engine (threads and factory) is released on the Qt
// thread only, because a library thread cannot stop itself.
#include "services/rtc/peer_link.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

#include <api/call/call_factory_interface.h>
#include <api/create_peerconnection_factory.h>
#include <api/data_channel_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/set_local_description_observer_interface.h>
#include <api/set_remote_description_observer_interface.h>
#include <api/stats/rtc_stats_collector_callback.h>
#include <api/stats/rtc_stats_report.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <call/call_factory.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <rtc_base/thread.h>

#include "services/connection/race.h"

namespace hushwren {
namespace {

// Keeps what could not be handed back to the Qt thread (the application is gone): released by
// no thread, so that no library thread ever has to stop itself.
void park(std::function<void()> leftover) {
    // The vector is allocated once and never deleted, so parked callables and what they capture
    // are never destroyed; the mutex lets any thread park.
    static std::mutex mutex;
    static auto* parked = new std::vector<std::function<void()>>();
    const std::lock_guard lock(mutex);
    parked->push_back(std::move(leftover));
}

// Runs `f` on the Qt thread, later; from any thread.
void postToQt(std::function<void()> f) {
    // Without an application object no event loop could run the call, so it is parked instead.
    if (auto* app = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(app, std::move(f), Qt::QueuedConnection);
    } else {
        park(std::move(f));
    }
}

// Wraps a message in a std::runtime_error exception pointer, the form in which races are rejected
// here.
std::exception_ptr failure(const std::string& message) {
    return std::make_exception_ptr(std::runtime_error(message));
}

}  // namespace

// The library's threads and factory, shared by every link with the same network choice.
class RtcEngine {
public:
    // Returns the live engine for this network choice or builds one; the slots hold weak
    // references, so an engine lasts only while some link holds it, and the next link after that
    // gets a fresh one.
    static std::shared_ptr<RtcEngine> get(bool includeLoopback) {
        // Slot 1 serves includeLoopback true and slot 0 false; they are separate because the
        // loopback choice is a factory-wide option set in the constructor.
        static std::weak_ptr<RtcEngine> engines[2];
        auto& slot = engines[includeLoopback ? 1 : 0];
        if (auto engine = slot.lock()) return engine;
        // The last reference normally goes on the Qt thread. Should it go on one of the engine's own
        // threads (its completion could not reach the Qt thread any more, at exit), the engine is
        // kept: a thread cannot stop itself.
        auto engine = std::shared_ptr<RtcEngine>(new RtcEngine(includeLoopback), [](RtcEngine* e) {
            if (e->onOwnThread()) {
                park([e] { (void)e; });
            } else {
                delete e;
            }
        });
        slot = engine;
        return engine;
    }

    // The factory is released first, while its threads still run; then the signaling, worker and
    // network threads are stopped.
    ~RtcEngine() {
        factory_ = nullptr;
        signaling_->Stop();
        worker_->Stop();
        network_->Stop();
    }

    webrtc::PeerConnectionFactoryInterface& factory() { return *factory_; }

    [[nodiscard]] bool onOwnThread() const {
        return network_->IsCurrent() || worker_->IsCurrent() || signaling_->IsCurrent();
    }

    // Runs `work` on the signaling thread, then `done` (if any) on the Qt thread. The engine stays
    // alive until then and is let go on the Qt thread.
    static void retire(std::shared_ptr<RtcEngine> engine, absl::AnyInvocable<void() &&> work,
                       std::function<void()> done) {
        // The thread is taken before the engine is moved into the task, since the move empties the
        // parameter.
        rtc::Thread* thread = engine->signaling_.get();
        thread->PostTask([engine = std::move(engine), work = std::move(work), done = std::move(done)]() mutable {
            std::move(work)();
            work = nullptr;  // whatever it held is released here, on the signaling thread
            // The engine reference travels on to the Qt thread, so if it is the last one the
            // engine is destroyed there; with no application object the callable is parked and the
            // engine kept.
            postToQt([engine = std::move(engine), done = std::move(done)] {
                if (done) done();
            });
        });
    }

private:
    explicit RtcEngine(bool includeLoopback) {
        static std::once_flag once;
        // Library logging is silenced and SSL initialised once per process, however many engines
        // are built over time.
        std::call_once(once, [] {
            rtc::LogMessage::LogToDebug(rtc::LS_NONE);
            rtc::LogMessage::SetLogToStderr(false);
            rtc::InitializeSSL();
        });
        // Only the network thread gets a socket server.
        network_ = rtc::Thread::CreateWithSocketServer();
        worker_ = rtc::Thread::Create();
        signaling_ = rtc::Thread::Create();
        network_->SetName("hushwren-rtc-network", nullptr);
        worker_->SetName("hushwren-rtc-worker", nullptr);
        signaling_->SetName("hushwren-rtc-signaling", nullptr);
        // A thread that fails to start, or a factory that cannot be built below, throws out of
        // get() before any slot is filled.
        if (!network_->Start() || !worker_->Start() || !signaling_->Start()) {
            throw std::runtime_error("WebRTC threads could not start");
        }
        webrtc::PeerConnectionFactoryDependencies deps;
        deps.network_thread = network_.get();
        deps.worker_thread = worker_.get();
        deps.signaling_thread = signaling_.get();
        deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
        deps.call_factory = webrtc::CreateCallFactory();
        factory_ = webrtc::CreateModularPeerConnectionFactory(std::move(deps));
        if (!factory_) throw std::runtime_error("WebRTC factory could not be created");
        webrtc::PeerConnectionFactoryInterface::Options options;
        // With includeLoopback false the mask is the loopback adapter type, so loopback interfaces
        // are ignored; true gives 0, ignoring none.
        options.network_ignore_mask = includeLoopback ? 0 : rtc::ADAPTER_TYPE_LOOPBACK;
        factory_->SetOptions(options);
    }

    std::unique_ptr<rtc::Thread> network_;
    std::unique_ptr<rtc::Thread> worker_;
    std::unique_ptr<rtc::Thread> signaling_;
    rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory_;
};

namespace {

// A close that completes within kCloseTimeout, shared by every caller.
class CloseResult {
public:
    // True from the first begin(); retire() checks it so later closes do nothing and every caller
    // shares one result.
    [[nodiscard]] bool started() const { return result_ != nullptr; }
    void begin() { result_ = std::make_shared<SharedResult<Done>>(); }
    void finish() const {
        if (result_) result_->resolve(Done{});
    }
    [[nodiscard]] std::function<void()> finisher() const {
        // The closure keeps its own reference to the result, so it can finish the close after the
        // Core that began it is gone.
        return [result = result_] { result->resolve(Done{}); };
    }
    // Callers run retire() first, so result_ is set. Each call has its own race, so one caller's
    // timeout does not affect another.
    QCoro::Task<void> wait() const {
        auto result = result_;
        auto race = Race<Done>::create();
        // The swallowed error makes wait() return normally whether the close finished or
        // kCloseTimeout passed.
        race->timeoutAfter(kCloseTimeout, [] { return failure("close timed out"); });
        result->addWaiter(race);
        try {
            co_await *race;
        } catch (...) {
            // A close that takes too long is left to finish on its own.
        }
    }

private:
    std::shared_ptr<SharedResult<Done>> result_;
};

// Settles a race with an error when it timed out (a null error means "finished anyway").
template <typename T>
void bound(const std::shared_ptr<Race<T>>& race, const char* what) {
    // Every operation gets kOperationTimeout, so a callback that never comes still ends the wait
    // with an error such as "reading statistics timed out".
    race->timeoutAfter(kOperationTimeout, [what] { return failure(std::string(what) + " timed out"); });
}

}  // namespace

// --- data channels

struct DataLink::Core : std::enable_shared_from_this<DataLink::Core> {
    // Message events carry a copy of the bytes and the binary flag; State events carry nothing.
    struct Event {
        enum Kind { State, Message } kind;
        std::string data;
        bool binary = false;
    };

    class Observer : public webrtc::DataChannelObserver {
    public:
        explicit Observer(std::weak_ptr<Core> core) : core_(std::move(core)) {}
        void OnStateChange() override { post(Event{Event::State, {}, false}); }
        void OnMessage(const webrtc::DataBuffer& buffer) override {
            // The bytes are copied into a string here, on the library's thread, so the posted
            // event owns its data.
            post(Event{Event::Message, std::string(buffer.data.cdata<char>(), buffer.data.size()), buffer.binary});
        }

    private:
        void post(Event event) {
            postToQt([core = core_, event = std::move(event)]() mutable {
                if (auto c = core.lock()) c->deliver(std::move(event));
            });
        }
        std::weak_ptr<Core> core_;
    };

    // The label is copied once, so label() keeps working after retire() has moved the channel
    // away.
    Core(std::shared_ptr<RtcEngine> e, rtc::scoped_refptr<webrtc::DataChannelInterface> c)
        : engine(std::move(e)), channel(std::move(c)), label(channel->label()) {}

    ~Core() { retire(); }

    // Kept out of the constructor because weak_from_this() is empty until a shared_ptr owns the
    // Core; wrapChannel calls it right after make_shared.
    void attach() {
        observer = std::make_unique<Observer>(weak_from_this());
        channel->RegisterObserver(observer.get());
        // A channel handed over already open reports no change of state: tell it once.
        if (channel->state() == webrtc::DataChannelInterface::kOpen) deliver(Event{Event::State, {}, false});
    }

    void deliver(Event event) {
        // Nothing reaches handlers once closing has begun, including events posted before the
        // close.
        if (closing.started()) return;
        // Events that arrive before setHandlers() are kept in order and replayed by flush().
        if (!handlersSet) {
            held.push_back(std::move(event));
            return;
        }
        // Handlers are copied before they run: a handler may end this channel, which drops them.
        if (event.kind == Event::Message) {
            if (auto message = handlers.message) message(std::move(event.data), event.binary);
            return;
        }
        // States are read here, on the Qt thread; each of "opened" and "closed" is told once.
        const auto state = channel ? channel->state() : webrtc::DataChannelInterface::kClosed;
        // Example: a channel that opens and closes before delivery yields two State events that
        // both read kClosed, so "opened" is never told and "closed" is told once; kConnecting is
        // not reported.
        if (state == webrtc::DataChannelInterface::kOpen && !openedTold) {
            openedTold = true;
            if (auto opened = handlers.opened) opened();
        } else if ((state == webrtc::DataChannelInterface::kClosing ||
                    state == webrtc::DataChannelInterface::kClosed) &&
                   !closedTold) {
            closedTold = true;
            if (auto closed = handlers.closed) closed();
        }
    }

    // The extra reference keeps the Core alive while handlers run, even if one of them destroys
    // its DataLink.
    void flush() {
        auto self = shared_from_this();
        // If a handler closes the channel during replay, the remaining events are skipped by the
        // closing check in deliver().
        auto events = std::exchange(held, {});
        for (auto& event : events) deliver(std::move(event));
    }

    // Hands the native channel and its observer to the signaling thread for closing.
    void retire() {
        if (closing.started()) return;
        closing.begin();
        // Handlers and held events are dropped now, on the Qt thread, so nothing is told after
        // this point.
        handlers = {};
        held.clear();
        // A Core without a channel has nothing to hand over and finishes at once.
        if (!channel) {
            closing.finish();
            return;
        }
        // The channel and observer are moved into the task, so this Core no longer touches them;
        // closing.finisher() resolves the waiters on the Qt thread once the work is done.
        RtcEngine::retire(
            engine,
            [channel = std::move(channel), observer = std::move(observer)]() mutable {
                // The observer is unregistered before Close() so the library stops calling it, and
                // it is destroyed last.
                channel->UnregisterObserver();
                channel->Close();
                channel = nullptr;
                observer.reset();
            },
            closing.finisher());
    }

    std::shared_ptr<RtcEngine> engine;
    rtc::scoped_refptr<webrtc::DataChannelInterface> channel;
    std::unique_ptr<Observer> observer;
    std::string label;
    Handlers handlers;
    // Set by setHandlers(); until then deliver() holds events instead of dropping them.
    bool handlersSet = false;
    bool openedTold = false;
    bool closedTold = false;
    std::vector<Event> held;
    CloseResult closing;
};

DataLink::DataLink(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Only starts the close; it does not wait for it.
DataLink::~DataLink() { core_->retire(); }

void DataLink::setHandlers(Handlers handlers) {
    if (core_->closing.started()) return;
    core_->handlers = std::move(handlers);
    core_->handlersSet = true;
    // Held events, such as the open state told by attach(), are replayed from the event loop after
    // setHandlers() has returned.
    if (!core_->held.empty()) {
        postToQt([weak = std::weak_ptr<Core>(core_)] {
            if (auto core = weak.lock()) core->flush();
        });
    }
}

const std::string& DataLink::label() const { return core_->label; }

bool DataLink::isOpen() const {
    return !core_->closing.started() && core_->channel &&
           core_->channel->state() == webrtc::DataChannelInterface::kOpen;
}

// The text is copied into a buffer and sent as a non-binary message; false when the channel is not
// open or the library refuses it.
bool DataLink::sendText(const std::string& text) {
    if (!isOpen()) return false;
    return core_->channel->Send(webrtc::DataBuffer(rtc::CopyOnWriteBuffer(text), /*binary=*/false));
}

// The local copy keeps the Core alive through the wait even if the DataLink is destroyed
// meanwhile.
QCoro::Task<void> DataLink::close() {
    auto core = core_;
    core->retire();
    co_await core->closing.wait();
}

namespace {

// Used both for channels created here and for channels opened by the remote peer.
std::unique_ptr<DataLink> wrapChannel(const std::shared_ptr<RtcEngine>& engine,
                                      rtc::scoped_refptr<webrtc::DataChannelInterface> channel) {
    auto core = std::make_shared<DataLink::Core>(engine, std::move(channel));
    core->attach();
    return std::make_unique<DataLink>(std::move(core));
}

}  // namespace

// --- peer connections

struct PeerLink::Core : std::enable_shared_from_this<PeerLink::Core> {
    class Observer : public webrtc::PeerConnectionObserver {
    public:
        explicit Observer(std::weak_ptr<Core> core) : core_(std::move(core)) {}

        // Signaling and gathering state changes are ignored.
        void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
        void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
        // Without a channel handler the new DataLink is destroyed at once, which closes the remote
        // peer's channel.
        void OnDataChannel(rtc::scoped_refptr<webrtc::DataChannelInterface> channel) override {
            postToQt([core = core_, channel = std::move(channel)]() mutable {
                auto c = core.lock();
                if (!c || c->closing.started()) return;
                auto link = wrapChannel(c->engine, std::move(channel));
                if (auto handler = c->handlers.channel) handler(std::move(link));
            });
        }
        void OnIceCandidate(const webrtc::IceCandidateInterface* candidate) override {
            IceCandidate copy;
            // Candidate text, media section ID and line index are copied now; only this copy
            // travels to the Qt thread.
            candidate->ToString(&copy.candidate);
            copy.sdpMid = candidate->sdp_mid();
            copy.sdpMLineIndex = candidate->sdp_mline_index();
            postToQt([core = core_, copy = std::move(copy)] {
                auto c = core.lock();
                if (!c || c->closing.started()) return;
                if (auto handler = c->handlers.candidate) handler(copy);
            });
        }
        void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState state) override {
            // The handler gets the library's name for the state, for example "connected" or
            // "failed".
            std::string name(webrtc::PeerConnectionInterface::AsString(state));
            postToQt([core = core_, name = std::move(name)] {
                auto c = core.lock();
                if (!c || c->closing.started()) return;
                if (auto handler = c->handlers.state) handler(name);
            });
        }

    private:
        std::weak_ptr<Core> core_;
    };

    // A Core dropped without close() still closes its connection.
    ~Core() { retire(); }

    // Every operation still waiting fails, resumed from the event loop.
    template <typename T>
    void track(const std::shared_ptr<Race<T>>& race) {
        // Finished operations have expired references and are pruned first, so the list holds only
        // operations still waiting.
        pending.erase(std::remove_if(pending.begin(), pending.end(), [](const auto& w) { return w.expired(); }),
                      pending.end());
        pending.push_back(race);
    }

    // Called before any use of pc, so calls after close throw instead of reaching a released
    // connection.
    void requireOpen() const {
        if (closing.started() || !pc) throw std::runtime_error("peer connection closed");
    }

    void retire() {
        if (closing.started()) return;
        closing.begin();
        // Handlers go first so no callback reaches the owner once closing has begun.
        handlers = {};
        for (const auto& weak : std::exchange(pending, {})) {
            if (auto race = weak.lock()) {
                // Resuming is posted rather than done here, so the waiting coroutine continues
                // only after retire() has returned.
                if (auto waiter = race->rejectQuietly(failure("peer connection closed"))) {
                    postToQt([waiter] { waiter.resume(); });
                }
            }
        }
        if (!pc) {
            closing.finish();
            return;
        }
        // The connection and its observer go to the signaling thread; the observer is destroyed
        // only after Close() has returned.
        RtcEngine::retire(
            engine,
            [pc = std::move(pc), observer = std::move(observer)]() mutable {
                pc->Close();
                pc = nullptr;
                observer.reset();
            },
            closing.finisher());
    }

    std::shared_ptr<RtcEngine> engine;
    rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;
    std::unique_ptr<Observer> observer;
    Handlers handlers;
    // Weak references: this list never keeps an operation's race alive.
    std::vector<std::weak_ptr<RaceBase>> pending;
    CloseResult closing;
};

namespace {

// Holds a description between the library's thread and the Qt thread.
using Description = std::shared_ptr<std::unique_ptr<webrtc::SessionDescriptionInterface>>;

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
public:
    explicit CreateObserver(std::weak_ptr<Race<Description>> race) : race_(std::move(race)) {}
    void OnSuccess(webrtc::SessionDescriptionInterface* description) override {
        // The library hands over the description; the unique_ptr is wrapped in a shared_ptr
        // because the posted std::function must be copyable.
        auto held = std::make_shared<std::unique_ptr<webrtc::SessionDescriptionInterface>>(description);
        postToQt([race = race_, held] {
            if (auto r = race.lock()) r->resolve(held, Resume::Inline);
        });
    }
    void OnFailure(webrtc::RTCError error) override {
        std::string message = error.message();
        postToQt([race = race_, message] {
            if (auto r = race.lock()) r->reject(failure("description not created: " + message), Resume::Inline);
        });
    }

private:
    std::weak_ptr<Race<Description>> race_;
};

// One observer type serves local and remote descriptions; either completion settles a Race<Done>.
class SetObserver : public webrtc::SetLocalDescriptionObserverInterface,
                    public webrtc::SetRemoteDescriptionObserverInterface {
public:
    explicit SetObserver(std::weak_ptr<Race<Done>> race) : race_(std::move(race)) {}
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { complete(std::move(error)); }
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override { complete(std::move(error)); }

private:
    void complete(webrtc::RTCError error) {
        // The outcome is copied out before posting, so only a flag and a string cross threads.
        const bool ok = error.ok();
        std::string message = error.message();
        // Resumed at once: the waiter (for example the sender of an offer) must act before any
        // candidate event that the library posted after this completion.
        postToQt([race = race_, ok, message] {
            auto r = race.lock();
            if (!r) return;
            if (ok) {
                r->resolve(Done{}, Resume::Inline);
            } else {
                r->reject(failure("description not applied: " + message), Resume::Inline);
            }
        });
    }
    std::weak_ptr<Race<Done>> race_;
};

// Converts the report to JSON on the Qt thread; anything but a JSON array rejects the race.
class StatsObserver : public webrtc::RTCStatsCollectorCallback {
public:
    explicit StatsObserver(std::weak_ptr<Race<Json>> race) : race_(std::move(race)) {}
    void OnStatsDelivered(const rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        postToQt([race = race_, report] {
            auto r = race.lock();
            if (!r) return;
            auto json = parseJson(report->ToJson());
            if (json && json->is_array()) {
                r->resolve(std::move(*json));
            } else {
                r->reject(failure("statistics unreadable"));
            }
        });
    }

private:
    std::weak_ptr<Race<Json>> race_;
};

}  // namespace

PeerLink::PeerLink(std::shared_ptr<Core> core) : core_(std::move(core)) {}

PeerLink::~PeerLink() { core_->retire(); }

// Each link gets its own Core but shares the engine matching network.includeLoopback.
std::unique_ptr<PeerLink> PeerLink::create(const std::vector<IceServer>& iceServers, const PeerNetwork& network,
                                           Handlers handlers) {
    auto core = std::make_shared<Core>();
    core->engine = RtcEngine::get(network.includeLoopback);
    core->handlers = std::move(handlers);
    // The observer holds only a weak reference to the Core and must exist before the connection,
    // which is created with it.
    core->observer = std::make_unique<Core::Observer>(core);

    webrtc::PeerConnectionInterface::RTCConfiguration configuration;
    configuration.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    // With relayOnly the transport policy allows relay candidates only.
    if (network.relayOnly) configuration.type = webrtc::PeerConnectionInterface::kRelay;
    for (const auto& server : iceServers) {
        webrtc::PeerConnectionInterface::IceServer entry;
        entry.urls = server.urls;
        entry.username = server.username;
        entry.password = server.credential;
        configuration.servers.push_back(std::move(entry));
    }
    auto result = core->engine->factory().CreatePeerConnectionOrError(
        configuration, webrtc::PeerConnectionDependencies(core->observer.get()));
    // On failure the observer is released and the Core drops with no connection, so its destructor
    // finishes the close at once.
    if (!result.ok()) {
        core->observer.reset();
        throw std::runtime_error(std::string("peer connection not created: ") + result.error().message());
    }
    core->pc = result.MoveValue();
    return std::unique_ptr<PeerLink>(new PeerLink(std::move(core)));
}

std::unique_ptr<DataLink> PeerLink::createChannel(const std::string& label) {
    core_->requireOpen();
    // A null init asks for the library's default channel settings; a refused label throws.
    auto result = core_->pc->CreateDataChannelOrError(label, nullptr);
    if (!result.ok()) throw std::runtime_error(std::string("data channel not created: ") + result.error().message());
    return wrapChannel(core_->engine, result.MoveValue());
}

namespace {

// Creates the description, keeps its text, applies it locally and returns that text; the Core is
// held by value, keeping it alive across both waits.
QCoro::Task<std::string> describeLocally(std::shared_ptr<PeerLink::Core> core, bool offer) {
    core->requireOpen();
    auto created = Race<Description>::create();
    bound(created, "creating a description");
    // Bounded and tracked, each race ends with its result, a timeout or the close of this
    // connection.
    core->track(created);
    auto creator = rtc::make_ref_counted<CreateObserver>(created);
    const webrtc::PeerConnectionInterface::RTCOfferAnswerOptions options;
    if (offer) {
        core->pc->CreateOffer(creator.get(), options);
    } else {
        core->pc->CreateAnswer(creator.get(), options);
    }
    Description description = co_await *created;
    // A close during the wait moved pc away; this check turns that into an error before pc is used
    // again.
    core->requireOpen();
    // The text is taken before SetLocalDescription consumes the description object.
    std::string sdp;
    (*description)->ToString(&sdp);

    auto applied = Race<Done>::create();
    bound(applied, "setting the local description");
    core->track(applied);
    core->pc->SetLocalDescription(std::move(*description), rtc::make_ref_counted<SetObserver>(applied));
    co_await *applied;
    core->requireOpen();
    co_return sdp;
}

}  // namespace

QCoro::Task<std::string> PeerLink::createOffer() { return describeLocally(core_, true); }

QCoro::Task<std::string> PeerLink::createAnswer() { return describeLocally(core_, false); }

// An unknown type name, such as anything but "offer", "answer", "pranswer" or "rollback", or
// unreadable SDP throws before any library call.
QCoro::Task<void> PeerLink::setRemoteDescription(std::string type, std::string sdp) {
    auto core = core_;
    core->requireOpen();
    const auto sdpType = webrtc::SdpTypeFromString(type);
    if (!sdpType) throw std::runtime_error("unknown description type");
    webrtc::SdpParseError error;
    auto description = webrtc::CreateSessionDescription(*sdpType, sdp, &error);
    if (!description) throw std::runtime_error("description not readable: " + error.description);
    auto applied = Race<Done>::create();
    bound(applied, "setting the remote description");
    core->track(applied);
    core->pc->SetRemoteDescription(std::move(description), rtc::make_ref_counted<SetObserver>(applied));
    co_await *applied;
    core->requireOpen();
}

void PeerLink::addCandidate(const IceCandidate& candidate) {
    core_->requireOpen();
    // The missing one of ID and index defaults to "" or 0; for example, only index 1 gives
    // CreateIceCandidate("", 1, ...).
    if (!candidate.sdpMid && !candidate.sdpMLineIndex) throw std::runtime_error("candidate names no media section");
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(
        candidate.sdpMid.value_or(std::string()), candidate.sdpMLineIndex.value_or(0), candidate.candidate, &error));
    if (!parsed) throw std::runtime_error("candidate not readable: " + error.description);
    // Applied synchronously; a refusal throws.
    if (!core_->pc->AddIceCandidate(parsed.get())) throw std::runtime_error("candidate not applied");
}

// Resolves with the report's JSON array; fails on timeout, close or an unreadable report.
QCoro::Task<Json> PeerLink::statistics() {
    auto core = core_;
    core->requireOpen();
    auto race = Race<Json>::create();
    bound(race, "reading statistics");
    core->track(race);
    core->pc->GetStats(rtc::make_ref_counted<StatsObserver>(race).get());
    Json report = co_await *race;
    co_return report;
}

// Begins the close once, then waits for it up to kCloseTimeout, holding a Core copy that outlives
// this PeerLink if needed.
QCoro::Task<void> PeerLink::close() {
    auto core = core_;
    core->retire();
    co_await core->closing.wait();
}

}  // namespace hushwren
