/*
 * Keeps all secrets in one JSON object file, and each call loads the whole file into a map. write
 * and remove change that map and save it through a temporary file, which is flushed and renamed
 * over the old one before the directory is flushed. Plaintext copies are wiped with secureZero
 * after use. write and remove load first, so a file that cannot be parsed, is not an object or
 * holds a non-string value makes them throw before anything is saved.
 */
#include "services/store/file_secret_backend.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/bytes.h"
#include "core/json.h"
#include "services/store/secret_store_error.h"

namespace hushwren {
namespace {

constexpr const char* kDamagedMessage = "本机密钥文件已损坏，未做任何修改";

// Reads errno when throwing, so it must be called straight after the failing system call, before
// anything else can change errno.
[[noreturn]] void fail(const char* what) {
    throw SecretStoreError(SecretFailure::Failed,
                           std::string("本机密钥文件无法") + what + "：" + std::strerror(errno));
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int get() const { return fd_; }
    // Hands the descriptor out so its close can be checked; the destructor then sees -1 and closes
    // nothing.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

}  // namespace

void makePrivateDirectories(const std::string& directory) {
    std::string path;
    std::size_t start = 0;
    // Makes each prefix up to a slash, then the whole path. For /a/b the empty prefix is skipped,
    // then /a and /a/b are made. Existing directories give EEXIST and keep their mode.
    while (start <= directory.size()) {
        const auto end = directory.find('/', start);
        path = directory.substr(0, end == std::string::npos ? directory.size() : end);
        if (!path.empty() && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("创建目录");
        if (end == std::string::npos) break;
        start = end + 1;
    }
}

namespace {

void writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            // Interrupted writes are retried; short writes loop on.
            if (errno == EINTR) continue;
            fail("写入");
        }
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

FileSecretBackend::FileSecretBackend(std::string directory)
    : directory_(std::move(directory)), path_(directory_ + "/" + kSecretsFileName) {}

std::map<std::string, std::string> FileSecretBackend::load() const {
    // O_NOFOLLOW makes open fail when the path is a symbolic link; a missing file reads as an
    // empty store.
    Fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        if (errno == ENOENT) return {};
        fail("读取");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) fail("读取");
    if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0) fail("设为仅本人可读");

    std::string text;
    char buffer[4096];
    for (;;) {
        const auto n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("读取");
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    secureZero(buffer, sizeof buffer);

    auto json = parseJson(text);
    secureZero(text);
    if (!json || !json->is_object()) throw SecretStoreError(SecretFailure::Failed, kDamagedMessage);
    std::map<std::string, std::string> entries;
    for (auto& [name, value] : json->items()) {
        if (!value.is_string()) throw SecretStoreError(SecretFailure::Failed, kDamagedMessage);
        entries.emplace(name, value.get<std::string>());
        // The parsed document keeps its own copy of each value, and it is wiped once copied into
        // the map.
        secureZero(value.get_ref<std::string&>());
    }
    return entries;
}

void FileSecretBackend::save(std::map<std::string, std::string>& entries) const {
    makePrivateDirectories(directory_);
    Json json = Json::object();
    for (const auto& [name, value] : entries) json[name] = value;
    std::string text = dumpJson(json);
    for (auto& [name, value] : json.items()) secureZero(value.get_ref<std::string&>());

    std::string temp = directory_ + "/." + kSecretsFileName + ".XXXXXX";
    // The temporary file sits in the same directory, so the rename stays on one file system and
    // swaps the file in one step.
    Fd fd(::mkstemp(temp.data()));  // mkstemp creates the file with mode 0600
    if (fd.get() < 0) {
        secureZero(text);
        fail("创建");
    }
    try {
        if (::fchmod(fd.get(), 0600) != 0) fail("设为仅本人可读");
        writeAll(fd.get(), text);
        if (::fsync(fd.get()) != 0) fail("写入");
        // Closed explicitly so a failing close is reported; release keeps Fd from closing it
        // again.
        if (::close(fd.release()) != 0) fail("写入");
        if (::rename(temp.c_str(), path_.c_str()) != 0) fail("替换");
    } catch (...) {
        secureZero(text);
        ::unlink(temp.c_str());
        throw;
    }
    secureZero(text);
    Fd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes the rename durable; if this fails, the save still counts as done.
    if (dir.get() >= 0) ::fsync(dir.get());
}

std::optional<std::string> FileSecretBackend::read(const std::string& name, std::stop_token) {
    auto entries = load();
    std::optional<std::string> value;
    if (const auto it = entries.find(name); it != entries.end()) value = it->second;
    for (auto& [key, secret] : entries) secureZero(secret);
    return value;
}

void FileSecretBackend::write(const std::string& name, const std::string& value, std::stop_token) {
    auto entries = load();
    entries[name] = value;
    save(entries);
    for (auto& [key, secret] : entries) secureZero(secret);
}

void FileSecretBackend::remove(const std::string& name, std::stop_token) {
    auto entries = load();
    const bool present = entries.erase(name) > 0;
    // Removing an absent name leaves the file untouched.
    if (present) save(entries);
    for (auto& [key, secret] : entries) secureZero(secret);
}

std::vector<std::string> FileSecretBackend::list(std::stop_token) {
    auto entries = load();
    std::vector<std::string> names;
    for (auto& [name, secret] : entries) {
        names.push_back(name);
        secureZero(secret);
    }
    return names;
}

}  // namespace hushwren
