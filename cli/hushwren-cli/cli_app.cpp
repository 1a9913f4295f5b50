/*
 * Runs a headless chat client from the command line. parse turns the words into Arguments; run
 * prints usage or looks the command word up in a table of member functions, opens a ChatController
 * on the profile directory, runs the command and then always awaits close. Commands that need the
 * service wait in waitOnline, polling every 50 ms for up to 30 s, while status, groups, messages
 * and delete only try and carry on offline. Failures become exit codes (usage errors 2, all others
 * 1), and SIGINT or SIGTERM set a shared flag that ends listen and the reading of standard input.
 */
#include "cli/hushwren-cli/cli_app.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <iostream>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include "cli/hushwren-cli/cli_output.h"
#include "cli/hushwren-cli/wav_file.h"
#include "core/errors.h"
#include "core/short_invite_service.h"
#include "services/voice/local_voice_processor.h"

namespace hushwren::cli {

namespace {

using namespace std::chrono_literals;

// kOnlineLimit bounds waitOnline; kStoredLimit bounds each wait for queued work to reach the
// service, in close, printSent and readLines.
constexpr auto kOnlineLimit = 30s;
constexpr auto kStoredLimit = 20s;

// Advances i onto the value so that parse's loop steps past it: for "--code abc connect" at i = 0
// it returns "abc" with i = 1, and the loop then continues at "connect". An option given as the
// last word is a usage error.
QString takeValue(const QStringList& argv, int& i, const QString& name) {
    if (i + 1 >= argv.size()) throw UsageError(("option " + name + " needs a value").toStdString());
    return argv[++i];
}

// Options that take a value; everything else starting with "--" is a flag.
const std::set<QString> kValueOptions = {"--profile", "--code", "--ca", "--policy-key", "--reply"};
// All three are recorded in flags; --json also sets Arguments::json, which the printing helpers
// take.
const std::set<QString> kFlags = {"--json", "--short", "--help"};

// Ends `listen` and the reading of standard input on SIGINT or SIGTERM.
volatile std::sig_atomic_t interrupted = 0;
// Only sets the sig_atomic_t flag; the polling loops in waitForInterrupt and readLines read it
// between sleeps.
void onSignal(int) { interrupted = 1; }

// Suspends the coroutine on a single-shot timer instead of blocking, so the Qt event loop, and
// with it the controller's network work, keeps running during every polling loop below.
QCoro::Task<void> sleep(std::chrono::milliseconds time) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(time);
    co_await qCoro(timer).waitForTimeout();
}

}  // namespace

CliApp::CliApp(Arguments arguments) : arguments_(std::move(arguments)) {}

CliApp::~CliApp() = default;

QString CliApp::usage() {
    return QStringLiteral(
        "Usage: hushwren-cli [--profile DIR] COMMAND [ARGUMENTS]\n"
        "\n"
        "A headless Hushwren client. Each profile directory holds one identity.\n"
        "\n"
        "Commands:\n"
        "  connect ADDRESS [--code CODE] [--ca FILE] [--policy-key KEY]\n"
        "                        use the chat service at ADDRESS (https://host[:port]); FILE holds the\n"
        "                        service's CA certificates (PEM) and KEY its policy-signing key, for\n"
        "                        a self-hosted service\n"
        "  status [--json]       service, identity, connection and participation state\n"
        "  name                  this device's current temporary ID (names cannot be chosen)\n"
        "  rotation N            change the temporary ID after every N messages (1, 10 or 50)\n"
        "  create TITLE          create a chat space; prints its ID\n"
        "  invite GROUP [--short]\n"
        "                        print an invite link (or a 22-character short code)\n"
        "  join INVITE           join with an invite link, a pasted invite or a short code\n"
        "  groups [--json]       list the chat spaces\n"
        "  send GROUP TEXT [--reply MESSAGE]\n"
        "                        send a message; with TEXT \"-\", send each line read from standard input\n"
        "  send-voice GROUP FILE.wav [--reply MESSAGE]\n"
        "                        disguise a 16 kHz PCM16 WAV recording (mono or stereo, at most 30 s)\n"
        "                        on this device and send it as a voice message\n"
        "  save-voice GROUP MESSAGE OUT.wav\n"
        "                        save a voice message, as its recipients hear it, to OUT.wav\n"
        "  react GROUP MESSAGE EMOJI\n"
        "                        set, change or (with the same emoji) take back a reaction\n"
        "  messages GROUP [--json]\n"
        "                        sync and print the messages of a chat space\n"
        "  listen [GROUP] [--json]\n"
        "                        print each new message, reaction and read receipt until interrupted\n"
        "  leave GROUP           leave a chat space (its history stays on this device)\n"
        "  delete GROUP          leave a chat space and delete its history from this device\n"
        "  rekey GROUP           give the chat space a new key (owner only)\n"
        "\n"
        "GROUP is a chat space's ID, a unique beginning of it (4 characters or more) or its exact name;\n"
        "MESSAGE is a message ID or a unique beginning of one.\n"
        "The default profile is the \"cli\" folder of the user's Hushwren data directory.\n"
        "HUSHWREN_PEER_TO_PEER=0 keeps messages on the service only (no direct WebRTC delivery).\n"
        "Exit status: 0 success, 1 failure (the reason is printed), 2 usage error.\n");
}

// Words that begin with "--" and are longer than two characters are options, so "-" (send's
// standard-input marker) stays positional. The first other word is the command and the rest are
// positionals in order, wherever the options sit: "send --reply ab12 g1 hi" gives command send,
// --reply = ab12 and positionals [g1, hi]. A repeated value option keeps its last value.
Arguments CliApp::parse(const QStringList& argv) {
    Arguments arguments;
    for (int i = 0; i < argv.size(); ++i) {
        const QString& word = argv[i];
        if (word.startsWith(QStringLiteral("--")) && word.size() > 2) {
            if (kValueOptions.contains(word)) {
                const QString value = takeValue(argv, i, word);
                // --profile has its own field because open reads it before any command runs.
                if (word == QStringLiteral("--profile")) {
                    arguments.profile = value;
                } else {
                    arguments.options[word] = value;
                }
            } else if (kFlags.contains(word)) {
                arguments.flags.insert(word);
                if (word == QStringLiteral("--json")) arguments.json = true;
            } else {
                throw UsageError(("unknown option " + word).toStdString());
            }
        } else if (arguments.command.isEmpty()) {
            arguments.command = word;
        } else {
            arguments.positional.append(word);
        }
    }
    return arguments;
}

// index counts the words after the command from zero; a missing one becomes a usage error (exit 2)
// naming what.
QString CliApp::positional(int index, const char* what) const {
    if (index >= arguments_.positional.size()) throw UsageError(std::string("missing ") + what);
    return arguments_.positional[index];
}

// Only on a terminal: "\r\033[K" returns to the start of the line and clears it, so each progress
// text replaces the previous one and piped standard error gets no control sequences.
void CliApp::progress(const QString& text) const {
    if (!::isatty(STDERR_FILENO)) return;
    std::cerr << "\r\033[K" << text.toStdString() << "…" << std::flush;
}

void CliApp::endProgress() const {
    if (!::isatty(STDERR_FILENO)) return;
    std::cerr << "\r\033[K" << std::flush;
}

// Exit codes for the usage path: --help or the command "help" give 0, no command at all gives 2,
// for example a bare "hushwren-cli" prints usage and returns 2.
QCoro::Task<int> CliApp::run() {
    if (arguments_.flags.contains(QStringLiteral("--help")) || arguments_.command.isEmpty() ||
        arguments_.command == QStringLiteral("help")) {
        std::cout << usage().toStdString();
        co_return arguments_.command.isEmpty() && !arguments_.flags.contains(QStringLiteral("--help")) ? 2 : 0;
    }
    using Command = QCoro::Task<int> (CliApp::*)();
    // Maps each command word to a member coroutine; "delete" runs remove.
    static const std::map<QString, Command> commands = {
        {"connect", &CliApp::connect}, {"status", &CliApp::status},     {"name", &CliApp::name},
        {"rotation", &CliApp::rotation}, {"create", &CliApp::create},   {"invite", &CliApp::invite},
        {"join", &CliApp::join},       {"groups", &CliApp::groups},     {"send", &CliApp::send},
        {"react", &CliApp::react},     {"messages", &CliApp::messages}, {"listen", &CliApp::listen},
        {"leave", &CliApp::leave},     {"delete", &CliApp::remove},     {"rekey", &CliApp::rekey},
        {"send-voice", &CliApp::sendVoice}, {"save-voice", &CliApp::saveVoice},
    };
    const auto command = commands.find(arguments_.command);
    if (command == commands.end()) {
        std::cerr << "hushwren-cli: unknown command " << arguments_.command.toStdString() << "\n" << usage().toStdString();
        co_return 2;
    }
    int code = 1;
    try {
        // open sits inside the try so a profile failure also maps to an exit code; close runs
        // after every outcome and returns at once when open never created the controller.
        co_await open();
        code = co_await (this->*command->second)();
    } catch (const UsageError& e) {
        endProgress();
        std::cerr << "hushwren-cli: " << e.what() << "\n";
        code = 2;
    } catch (const FileError& e) {
        endProgress();
        std::cerr << "hushwren-cli: " << e.what() << "\n";
        code = 1;
    } catch (...) {
        endProgress();
        // Errors other than usage and file errors are turned into a user-facing text through
        // ChatController::friendly.
        std::cerr << systemText(ChatController::friendly(std::current_exception())).toStdString() << "\n";
        code = 1;
    }
    co_await close();
    co_return code;
}

// ---- The profile ----

QCoro::Task<void> CliApp::open() {
    QString directory = arguments_.profile;
    if (directory.isEmpty()) {
        directory = QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
                        .filePath(QStringLiteral("Hushwren/cli"));
    }
    // Made absolute before the keyring name is derived from it, so a relative and an absolute
    // spelling of one directory share one identity.
    directory = QFileInfo(directory).absoluteFilePath();
    if (!QDir().mkpath(directory)) throw StateError("无法创建本机数据目录");
    // Restricts the profile directory to its owner (read, write and search).
    QFile::setPermissions(directory, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    ChatControllerOptions options;
    options.store.directory = directory;
    // Keyring entries of separate profiles never mix.
    options.store.secretProfile =
        "cli-" + QCryptographicHash::hash(directory.toUtf8(), QCryptographicHash::Sha256).toHex().left(16).toStdString();
    // Application observation, platform services and network watching are all switched off for
    // this program.
    options.observeApplication = false;
    options.platformServices = false;
    options.watchNetwork = false;
    // Direct delivery between members with the same chat open, unless switched off.
    options.peerToPeer = qEnvironmentVariable("HUSHWREN_PEER_TO_PEER") != QStringLiteral("0");
    controller_ = std::make_unique<ChatController>(std::move(options));
    progress(QStringLiteral("Opening the profile"));
    co_await controller_->initialize();
    endProgress();
    // Not being ready is fatal; an error with a ready controller is only reported below and the
    // command still runs.
    if (!controller_->ready()) throw FormatError(controller_->error().value_or("初始化失败"));
    if (controller_->error()) {
        // A start-up problem after the identity was loaded (for example a damaged saved connection).
        std::cerr << systemText(*controller_->error()).toStdString() << "\n";
    }
}

QCoro::Task<void> CliApp::close() {
    if (!controller_) co_return;
    // Lets queued work reach the service (bounded) before the program ends.
    const auto deadline = QDateTime::currentMSecsSinceEpoch() + std::chrono::milliseconds(kStoredLimit).count();
    // Stops waiting as soon as the controller is offline or idle, or 20 s have passed, then
    // disposes it and awaits its full shutdown.
    while (controller_->online() && controller_->busy() && QDateTime::currentMSecsSinceEpoch() < deadline) {
        co_await sleep(50ms);
    }
    controller_->dispose();
    co_await controller_->closed();
}

QCoro::Task<void> CliApp::waitOnline() {
    // Needs both a live connection and participationAllowed; on timeout the controller's own
    // error, when it has one, is reported instead of the generic timeout.
    if (!controller_->configured()) throw FormatError("请先配置服务");
    const auto deadline = QDateTime::currentMSecsSinceEpoch() + std::chrono::milliseconds(kOnlineLimit).count();
    progress(QStringLiteral("Connecting to %1").arg(QString::fromStdString(controller_->server())));
    while (!(controller_->online() && controller_->participationAllowed())) {
        if (QDateTime::currentMSecsSinceEpoch() > deadline) {
            endProgress();
            if (const auto& error = controller_->error()) throw FormatError(*error);
            throw FormatError("连接超时，消息已保存在本机，联网后会重试");
        }
        co_await sleep(50ms);
    }
    endProgress();
}

// Searches joined and left groups alike. An exact ID or exact name returns the first such group at
// once; otherwise a beginning of the ID of at least 4 characters must match exactly one group:
// "7f0e" matching two groups is a usage error, and "7f0" only matches an exact ID or name.
Group CliApp::findGroup(const QString& reference) const {
    const std::string text = reference.toStdString();
    std::vector<Group> all = controller_->groups();
    all.insert(all.end(), controller_->leftGroups().begin(), controller_->leftGroups().end());
    std::vector<Group> matches;
    for (const auto& group : all) {
        if (group.groupId == text || group.name == text) return group;
        if (text.size() >= 4 && group.groupId.rfind(text, 0) == 0) matches.push_back(group);
    }
    if (matches.size() == 1) return matches.front();
    if (matches.empty()) throw UsageError("no chat space matches " + text);
    throw UsageError("more than one chat space matches " + text);
}

// Makes the group the controller's active one, which syncActive, findMessage, messages,
// rekeyActiveGroup and activeGroup in the commands below work on.
QCoro::Task<Group> CliApp::openGroup(const QString& reference) {
    const Group group = findGroup(reference);
    co_await controller_->openGroup(group);
    co_return group;
}

// Swallows every failure, including an unconfigured service, and reports only whether the
// connection came up.
QCoro::Task<bool> CliApp::tryOnline() {
    bool online = true;
    try {
        co_await waitOnline();
    } catch (...) {
        online = false;
    }
    co_return online;
}

// Resolves --reply through findMessage on the controller's messages, so callers open the group
// before calling this.
std::optional<std::string> CliApp::replyTarget() const {
    const auto reply = arguments_.options.find(QStringLiteral("--reply"));
    if (reply == arguments_.options.end()) return std::nullopt;
    return findMessage(*controller_, reply->second).envelope.messageId;
}

// Polls the state of the newest own message every 50 ms for up to 20 s; a message still pending is
// printed with " (queued)" and the command still exits 0.
QCoro::Task<void> CliApp::printSent() {
    const std::string id = lastOwnMessageId(*controller_);
    // Waits (bounded) for the service to store it; a message not yet stored stays queued.
    const auto deadline = QDateTime::currentMSecsSinceEpoch() + std::chrono::milliseconds(kStoredLimit).count();
    while (messageState(*controller_, id) == "pending" && QDateTime::currentMSecsSinceEpoch() < deadline) {
        co_await sleep(50ms);
    }
    std::cout << id << (messageState(*controller_, id) == "pending" ? " (queued)" : "") << "\n";
}

// ---- Commands ----

QCoro::Task<int> CliApp::connect() {
    const QString address = positional(0, "ADDRESS");
    std::optional<ConnectionTrust> trust;
    // Trust starts from the current connectionTrust, so giving only --ca or only --policy-key
    // keeps the other part; with neither, no trust is passed.
    if (arguments_.options.contains("--ca") || arguments_.options.contains("--policy-key")) {
        trust = controller_->connectionTrust();
        if (arguments_.options.contains("--ca")) {
            trust->caCertificates = ConnectionTrust::readCertificates(arguments_.options["--ca"]);
        }
        if (arguments_.options.contains("--policy-key")) trust->policyKey = arguments_.options["--policy-key"].toStdString();
    }
    co_await controller_->saveConnection(address, arguments_.options["--code"], trust);
    co_await waitOnline();
    std::cout << "Connected to " << controller_->server() << " as " << controller_->displayName() << "\n";
    co_return 0;
}

QCoro::Task<int> CliApp::status() {
    // Connects only when a service is configured, then prints whatever state is known, online or
    // not.
    if (controller_->configured()) co_await tryOnline();
    printStatus(*controller_, co_await controller_->store().secretLocation(), arguments_.json);
    co_return 0;
}

QCoro::Task<int> CliApp::name() {
    if (!arguments_.positional.isEmpty()) {
        throw UsageError(
            "members appear only under temporary IDs that change by themselves; a name cannot be chosen "
            "(use \"rotation N\" to choose how often the ID changes)");
    }
    std::cout << controller_->displayName() << "\n";
    co_return 0;
}

QCoro::Task<int> CliApp::rotation() {
    bool number = false;
    const int limit = positional(0, "N").toInt(&number);
    // Only non-numbers are rejected here; any integer is passed on to setAliasRotationLimit.
    if (!number) throw UsageError("N must be 1, 10 or 50");
    co_await controller_->setAliasRotationLimit(limit);
    std::cout << "The temporary ID now changes after every " << limit << (limit == 1 ? " message" : " messages") << "\n";
    co_return 0;
}

QCoro::Task<int> CliApp::create() {
    const QString title = positional(0, "TITLE");
    co_await waitOnline();
    const Group group = co_await controller_->createGroup(title.toStdString());
    std::cout << group.groupId << "\n";
    co_return 0;
}

QCoro::Task<int> CliApp::invite() {
    const QString reference = positional(0, "GROUP");
    co_await waitOnline();
    // Opening it confirms that this device holds the chat space's current key.
    const Group group = co_await openGroup(reference);
    const Invite invite = co_await controller_->createInvite(group);
    // --short awaits the controller for a short code; otherwise the link is encoded from the
    // invite.
    if (arguments_.flags.contains(QStringLiteral("--short"))) {
        std::cout << co_await controller_->shareInvite(invite) << "\n";
    } else {
        std::cout << invite.encode() << "\n";
    }
    co_return 0;
}

QCoro::Task<int> CliApp::join() {
    const QString text = positional(0, "INVITE");
    co_await waitOnline();
    progress(QStringLiteral("Joining"));
    const Invite invite = co_await controller_->resolveInvite(text.toStdString());
    const Group group = co_await controller_->join(invite);
    endProgress();
    std::cout << "Joined " << group.name << " (" << group.groupId << ")\n";
    co_return 0;
}

QCoro::Task<int> CliApp::groups() {
    if (controller_->configured()) co_await tryOnline();
    printGroups(*controller_, arguments_.json);
    co_return 0;
}

QCoro::Task<int> CliApp::send() {
    const QString reference = positional(0, "GROUP");
    const QString text = positional(1, "TEXT");
    co_await waitOnline();
    const Group group = co_await openGroup(reference);
    const auto replyTo = replyTarget();
    // TEXT "-" switches to reading standard input; --reply applies only to the single message sent
    // here, lines are sent with no reply target.
    if (text != QStringLiteral("-")) {
        co_await controller_->send(text.toStdString(), group.storageId(), replyTo);
        co_await printSent();
        co_return 0;
    }
    // One message per line of standard input, until its end or an interruption.
    // A named callable: g++ 12 destroys a temporary inside a co_await twice.
    std::function<QCoro::Task<void>(const std::string&)> handle = [&](const std::string& line) -> QCoro::Task<void> {
        // Blank lines are skipped; each ID is printed and flushed right after its send so a reader
        // of the pipe sees it at once, and storage is awaited only once at the end of readLines.
        if (line.empty()) co_return;
        co_await controller_->send(line, group.storageId(), std::nullopt);
        std::cout << lastOwnMessageId(*controller_) << "\n" << std::flush;
    };
    co_return co_await readLines(std::move(handle));
}

QCoro::Task<int> CliApp::sendVoice() {
    const QString reference = positional(0, "GROUP");
    const QString path = positional(1, "FILE.wav");
    // Read and checked before anything goes to the network.
    Bytes pcm = readMonoPcm16(path);
    co_await waitOnline();
    const Group group = co_await openGroup(reference);
    const auto replyTo = replyTarget();
    progress(QStringLiteral("Disguising the voice"));
    LocalVoiceProcessor processor;
    Bytes wav = co_await processor.process(pcm);  // takes (and zeroes) the samples
    endProgress();
    const std::optional<std::string> expected = group.storageId();
    co_await controller_->sendVoice(std::move(wav), expected, replyTo);
    co_await printSent();
    co_return 0;
}

QCoro::Task<int> CliApp::saveVoice() {
    const QString reference = positional(0, "GROUP");
    const QString message = positional(1, "MESSAGE");
    const QString path = positional(2, "OUT.wav");
    co_await waitOnline();
    co_await openGroup(reference);
    // Syncs before looking the message up, so one that arrived since the last run can be found.
    co_await controller_->syncActive();
    const ChatMessage voice = findMessage(*controller_, message);
    if (!voice.voice) throw UsageError("message " + message.toStdString() + " is not a voice message");
    progress(QStringLiteral("Loading the voice message"));
    Bytes wav = co_await controller_->loadVoice(voice);
    endProgress();
    // The decoded audio is zeroed on both the failure and the success path before the command
    // ends.
    try {
        writeWholeFile(path, wav);
    } catch (...) {
        secureZero(wav);
        throw;
    }
    secureZero(wav);
    std::cout << path.toStdString() << "\n";
    co_return 0;
}

QCoro::Task<int> CliApp::react() {
    const QString reference = positional(0, "GROUP");
    const QString message = positional(1, "MESSAGE");
    const QString emoji = positional(2, "EMOJI");
    co_await waitOnline();
    const Group group = co_await openGroup(reference);
    co_await controller_->syncActive();
    const std::string target = findMessage(*controller_, message).envelope.messageId;
    co_await controller_->toggleReaction(target, emoji.toStdString(), group.storageId());
    co_return 0;
}

QCoro::Task<int> CliApp::messages() {
    const QString reference = positional(0, "GROUP");
    // Works offline too: the local history is printed, while syncing and read receipts happen only
    // with a connection.
    const bool online = co_await tryOnline();
    co_await openGroup(reference);
    if (online) {
        progress(QStringLiteral("Syncing"));
        co_await controller_->syncActive();
        endProgress();
    }
    printMessages(*controller_, arguments_.json);
    // What was printed counts as read, as in the desktop program's open chat.
    const auto& open = controller_->activeGroup();
    // Read receipts go out only when online, a group is open and this device may send to it; the
    // chat is marked visible before its messages are marked seen and the receipts flushed.
    if (online && open && controller_->canSendToGroup(*open)) {
        std::vector<std::string> ids;
        for (const auto& message : controller_->messages()) ids.push_back(message.envelope.messageId);
        controller_->setChatVisibility(open->storageId(), true);
        controller_->markMessagesVisible(open->storageId(), ids);
        co_await controller_->flushVisibleReadReceipts();
    }
    co_return 0;
}

QCoro::Task<int> CliApp::listen() {
    co_await waitOnline();
    std::optional<Group> group;
    if (!arguments_.positional.isEmpty()) group = co_await openGroup(arguments_.positional[0]);
    // The watcher lives in this coroutine frame, so it keeps printing until waitForInterrupt
    // returns.
    MessageWatcher watcher(*controller_, arguments_.json);
    watcher.start();
    co_return co_await waitForInterrupt();
}

QCoro::Task<int> CliApp::leave() {
    const QString reference = positional(0, "GROUP");
    // A failed connection is ignored: leaveActiveGroup reports whether the service confirmed, and
    // the printed text says so.
    try {
        co_await waitOnline();
    } catch (...) {
    }
    const Group group = co_await openGroup(reference);
    const bool confirmed = co_await controller_->leaveActiveGroup(group.storageId());
    std::cout << (confirmed ? "Left " : "Left on this device; the service is told when it can be reached: ")
              << group.name << "\n";
    co_return 0;
}

QCoro::Task<int> CliApp::remove() {
    const QString reference = positional(0, "GROUP");
    co_await tryOnline();
    // Uses findGroup without opening the group, so a left group can be deleted too.
    const Group group = findGroup(reference);
    co_await controller_->deleteGroupLocallyAndLeave(group.storageId());
    std::cout << "Deleted " << group.name << " from this device\n";
    co_return 0;
}

QCoro::Task<int> CliApp::rekey() {
    const QString reference = positional(0, "GROUP");
    co_await waitOnline();
    co_await openGroup(reference);
    progress(QStringLiteral("Updating the group key"));
    co_await controller_->rekeyActiveGroup();
    endProgress();
    // The rekeyed group is still the active one, so its keyEpoch is the new epoch.
    std::cout << "The chat space has a new key (epoch " << controller_->activeGroup()->keyEpoch << ")\n";
    co_return 0;
}

// ---- Waiting for the user ----

QCoro::Task<int> CliApp::waitForInterrupt() {
    // Clears any earlier interruption and installs both handlers; the 100 ms polling ends the wait
    // within that time of a signal.
    interrupted = false;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    while (!interrupted) co_await sleep(100ms);
    co_return 0;
}

QCoro::Task<int> CliApp::readLines(std::function<QCoro::Task<void>(const std::string&)> handle) {
    interrupted = false;
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::string buffer;
    bool ended = false;
    while (!ended && !interrupted) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        // A zero timeout never blocks; with no input ready the coroutine sleeps 20 ms so that the
        // event loop can carry out earlier sends.
        if (::poll(&input, 1, 0) <= 0) {
            co_await sleep(20ms);
            continue;
        }
        char chunk[4096];
        const auto count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // A read of 0 (end of input) or a failure ends the loop, but lines already in the buffer
        // are still handled below.
        if (count <= 0) {
            ended = true;
        } else {
            buffer.append(chunk, static_cast<std::size_t>(count));
        }
        // Hands on each complete line, dropping a trailing carriage return: the buffer "a\r\nb"
        // sends "a" and keeps "b" for later.
        for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
            std::string line = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            co_await handle(line);
        }
    }
    // A last line without a newline is still sent, unless the reading was interrupted.
    if (!buffer.empty() && !interrupted) co_await handle(buffer);
    // Lets the outbox drain (bounded) before the program ends.
    const auto deadline = QDateTime::currentMSecsSinceEpoch() + std::chrono::milliseconds(kStoredLimit).count();
    while (hasPending(*controller_) && QDateTime::currentMSecsSinceEpoch() < deadline) co_await sleep(50ms);
    co_return 0;
}

}  // namespace hushwren::cli
