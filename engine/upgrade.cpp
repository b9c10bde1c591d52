// The self-upgrade: asks the download server for the current version,
// fetches the engine and GUI packages with their detached signatures,
// checks both signatures before unpacking anything, and swaps the new
// engine, daemon and web folder in by renames that are undone as a whole
// when one of them fails.
#include "engine/upgrade.h"

#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/dispatcher.h"
#include "engine/upgrade_int.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/joinpath.h"
#include "foundation/platform.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"
#include "foundation/zipfile.h"
#include "foundation/curlutil.h"

namespace {

const char DEFAULT_DOWNLOAD_URL[] = "https://download.tarvola.net";
const char VERSION_FILE[] = "client_mac_ver.txt";
const char ENGINE_PACKAGE[] = "krel_mac_client_upgrade.zip";
const char GUI_PACKAGE[] = "krel_mac_client_gui.zip";
const char SIGNATURE_SUFFIX[] = ".sig";
// The names the engine package gives its two programs.
const char PACKAGED_ENGINE[] = "krels3";
const char PACKAGED_DAEMON[] = "krels3_scheduler";
const char PACKAGED_WEB_FOLDER[] = "WWW";

constexpr uint64_t VERSION_TEXT_LIMIT = 64;
constexpr uint64_t SIGNATURE_LIMIT = 16384;
constexpr uint64_t PACKAGE_LIMIT = 1ULL << 30;
constexpr long CONNECT_SECONDS = 30;

std::atomic<bool> daemonReplaced{false};

// ---- Transfers ----

struct FetchSink {
    CURL* curl = nullptr;
    int fd = -1;                 // the file the body goes to, or
    std::string* text = nullptr; // the text it goes to
    uint64_t limit = 0;
    uint64_t received = 0;
    bool refused = false;        // not a 200 reply, too big, or a failed write
};

size_t fetchWrite(char* data, size_t size, size_t count, void* user) {
    FetchSink* sink = static_cast<FetchSink*>(user);
    size_t n = size * count;
    long status = 0;
    curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200 || sink->received + n > sink->limit) {
        sink->refused = true;
        return 0;
    }
    if (sink->text) {
        sink->text->append(data, n);
    } else if (!writeFull(sink->fd, data, n)) {
        sink->refused = true;
        return 0;
    }
    sink->received += n;
    return n;
}

// GETs the URL over HTTPS with the installation's certificate checks.
// 0; -1 no transfer handle; -2 the transfer failed (*why says how).
int fetch(const EngineContext* ctx, const std::string& url, FetchSink* sink, std::string* why) {
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) {
        *why = strFormat("Error (2) encountered in retrieving %s.", url.c_str());
        return -1;
    }
    sink->curl = curl.get();
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, "libcurl-agent/1.0");
    curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, CONNECT_SECONDS);
    curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, fetchWrite);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, sink);
    curlVerifyPeer(curl.get(), caBundlePath(ctx));
    CURLcode rc = curlPerform(curl.get(), ctx);
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (rc == CURLE_OK && status == 200 && !sink->refused) return 0;
    if (rc != CURLE_OK && !sink->refused)
        logMessage(nullptr, LOG_DEBUG, "upgrade check failed with curl error: %d", (int)rc);
    std::string detail = sink->refused || rc == CURLE_OK
                             ? strFormat("HTTP status %ld, %llu bytes", status, (unsigned long long)sink->received)
                             : std::string(curl_easy_strerror(rc));
    *why = strFormat("Error (1) encountered in retrieving %s.  %s.", url.c_str(), detail.c_str());
    return -2;
}

int fetchText(const EngineContext* ctx, const std::string& url, uint64_t limit, std::string* text,
              std::string* why) {
    FetchSink sink;
    text->clear();
    sink.text = text;
    sink.limit = limit;
    return fetch(ctx, url, &sink, why);
}

// The body into a fresh private file (whatever was at the path goes first).
int fetchFile(const EngineContext* ctx, const std::string& url, const std::string& path, std::string* why) {
    unlinkFile(path.c_str());
    FetchSink sink;
    sink.fd = openWithMode(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (sink.fd < 0) {
        *why = strFormat("Error (3) encountered in creating %s.", path.c_str());
        return -2;
    }
    sink.limit = PACKAGE_LIMIT;
    int rc = fetch(ctx, url, &sink, why);
    if (closeFd(sink.fd) != 0 && rc == 0) {
        *why = strFormat("Error (3) encountered in writing %s.", path.c_str());
        rc = -2;
    }
    if (rc != 0) unlinkFile(path.c_str());
    return rc;
}

std::string serverURL(const EngineContext* ctx, const char* file) {
    std::string base = ctx->upgradeurl.empty() ? DEFAULT_DOWNLOAD_URL : ctx->upgradeurl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + file;
}

// ---- Staging ----

bool isRegularFile(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isRealFolder(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first link below the open folder, as a path relative to it after
// `prefix`; empty when there is none. The walk goes by descriptors and
// never through a link.
std::string firstLinkBelow(int folderFd, const std::string& prefix) {
    int listed = dup(folderFd);
    DIR* dir = listed >= 0 ? fdopendir(listed) : nullptr;
    if (!dir) {
        if (listed >= 0) close(listed);
        return prefix.empty() ? "." : prefix;  // unreadable: no proof that it holds no link
    }
    std::string found;
    while (struct dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) {
            found = prefix + name;
            break;
        }
        if (!S_ISDIR(st.st_mode)) continue;
        FdHolder sub(openat(folderFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        found = sub.fd < 0 ? prefix + name : firstLinkBelow(sub.fd, prefix + name + "/");
        if (!found.empty()) break;
    }
    closedir(dir);
    return found;
}

}  // namespace

int unpackPackage(const std::string& packagePath, const char* package, const std::string& stage, std::string* why) {
    if (isDirectory(stage.c_str())) deleteTree(stage.c_str());
    if (createPrivateDirectories(stage.c_str()) != 0) {
        *why = strFormat("Error (3) encountered in creating %s.", stage.c_str());
        return -2;
    }
    int left = unzipFile(packagePath.c_str(), stage.c_str());
    if (left != 0) {
        *why = left < 0 ? strFormat("%s is no complete zip archive", package)
                        : strFormat("%s holds %d entries that cannot be unpacked safely", package, left);
        return -3;
    }
    // What a package installs is served and run as root from beside the
    // key chain and the settings: a link in it (WWW/k -> ../krels3.key)
    // would lead there, so a package holds files and folders only.
    FdHolder folder(open(stage.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    std::string link = folder.fd < 0 ? std::string(".") : firstLinkBelow(folder.fd, "");
    if (!link.empty()) {
        *why = strFormat("%s holds a link or an entry that cannot be examined [%s]: a package holds files and folders only",
                         package, link.c_str());
        return -3;
    }
    return 0;
}

namespace {

// Downloads a package and its signature into the work folder, checks the
// signature and unpacks the package into a fresh folder `stage`. 0, or
// the checkClientVersion code of the failure (*why says what).
int fetchVerifiedPackage(const EngineContext* ctx, const std::string& work, const char* package,
                         const std::string& stage, std::string* why) {
    std::string packagePath = joinPath(work, package);
    std::string signature;
    int rc = fetchFile(ctx, serverURL(ctx, package), packagePath, why);
    if (rc == 0) rc = fetchText(ctx, serverURL(ctx, package) + SIGNATURE_SUFFIX, SIGNATURE_LIMIT, &signature, why);
    if (rc != 0) return rc;
    std::string data;
    if (!readWholeFile(packagePath.c_str(), &data)) {
        *why = strFormat("Error (3) encountered in reading %s.", packagePath.c_str());
        return -2;
    }
    if (!verifyPackageSignature(ctx->upgradekey, data, signature, why)) {
        *why = strFormat("The signature of %s does not verify: %s", package, why->c_str());
        return -3;
    }
    return unpackPackage(packagePath, package, stage, why);
}

// ---- Installing ----

// The renames done so far, undone in reverse order when a later one fails.
struct SwapLog {
    std::vector<std::function<void()>> undo;
    void rollBack() {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
        undo.clear();
    }
};

// The new executable beside the installed one, with the installed one's
// mode (0755 for a first installation): true when it was written whole.
bool prepareExecutable(const std::string& staged, const std::string& fresh, const std::string& installed) {
    struct stat st;
    mode_t mode = stat(installed.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
    unlinkFile(fresh.c_str());
    return copyFileWithMode(staged.c_str(), fresh.c_str(), 0, mode) == 1;
}

// Keeps the installed executable as `kept` and renames the fresh one over
// it; there is no moment without an executable at the installed name.
bool commitExecutable(const std::string& fresh, const std::string& installed, const std::string& kept,
                      SwapLog* log) {
    bool hadOld = isRegularFile(installed);
    if (hadOld) {
        unlinkFile(kept.c_str());
        if (link(installed.c_str(), kept.c_str()) != 0 && CopyFile(installed.c_str(), kept.c_str(), 0) != 1)
            return false;
    }
    logMessage(nullptr, LOG_DEBUG, "[%s] -> [%s]", installed.c_str(), kept.c_str());
    if (rename(fresh.c_str(), installed.c_str()) != 0) return false;
    logMessage(nullptr, LOG_DEBUG, "[%s] -> [%s]", fresh.c_str(), installed.c_str());
    log->undo.push_back([=] {
        if (hadOld)
            rename(kept.c_str(), installed.c_str());
        else
            unlinkFile(installed.c_str());
    });
    return true;
}

bool swapWebFolder(const std::string& staged, const std::string& installed, const std::string& kept,
                   SwapLog* log) {
    if (isRealFolder(kept)) {
        int rc = deleteTree(kept.c_str());
        if (rc != 0) logMessage(nullptr, LOG_DEBUG, "ERROR: FAILED TO DELETE WWW-old: error code: %ld", (long)rc);
    }
    bool hadOld = isRealFolder(installed);
    if (hadOld && rename(installed.c_str(), kept.c_str()) != 0) {
        logMessage(nullptr, LOG_NOTE, "Failed to overwrite old WWW [%s]", installed.c_str());
        return false;
    }
    if (rename(staged.c_str(), installed.c_str()) != 0) {
        int err = errno;
        if (hadOld) rename(kept.c_str(), installed.c_str());
        logMessage(nullptr, LOG_NOTE, "Failed to upgrade WWW [%s] - ERROR [%ld]", installed.c_str(), (long)err);
        return false;
    }
    log->undo.push_back([=] {
        rename(installed.c_str(), staged.c_str());
        if (hadOld) rename(kept.c_str(), installed.c_str());
    });
    return true;
}

struct InstallPlan {
    std::string installFolder, work, name;
    std::string engineStage, guiStage;
};

// Puts the unpacked engine, daemon and web folder in place, all or none.
bool installPackages(const InstallPlan& plan) {
    std::string engine = joinPath(plan.installFolder, plan.name);
    std::string daemon = engine + "_scheduler";
    std::string freshEngine = joinPath(plan.installFolder, "." + plan.name + ".upgrade");
    std::string freshDaemon = joinPath(plan.installFolder, "." + plan.name + "_scheduler.upgrade");
    if (!prepareExecutable(joinPath(plan.engineStage, PACKAGED_ENGINE), freshEngine, engine) ||
        !prepareExecutable(joinPath(plan.engineStage, PACKAGED_DAEMON), freshDaemon, daemon)) {
        logMessage(nullptr, LOG_NOTE, "Failed to upgrade engine [%s]", engine.c_str());
        unlinkFile(freshEngine.c_str());
        unlinkFile(freshDaemon.c_str());
        return false;
    }
    SwapLog log;
    bool ok = swapWebFolder(joinPath(plan.guiStage, PACKAGED_WEB_FOLDER), joinPath(plan.installFolder, "WWW"),
                            joinPath(plan.work, "WWW-old"), &log);
    if (ok && !commitExecutable(freshEngine, engine, joinPath(plan.work, plan.name + ".old"), &log)) {
        logMessage(nullptr, LOG_NOTE, "Failed to upgrade engine [%s]", engine.c_str());
        ok = false;
    }
    if (ok && !commitExecutable(freshDaemon, daemon, joinPath(plan.work, plan.name + "_scheduler.old"), &log)) {
        logMessage(nullptr, LOG_NOTE, "Failed to upgrade scheduler [%s]", daemon.c_str());
        ok = false;
    }
    if (!ok) log.rollBack();
    unlinkFile(freshEngine.c_str());
    unlinkFile(freshDaemon.c_str());
    return ok;
}

bool packageComplete(const InstallPlan& plan, std::string* why) {
    for (const char* name : {PACKAGED_ENGINE, PACKAGED_DAEMON}) {
        if (!isRegularFile(joinPath(plan.engineStage, name))) {
            *why = strFormat("%s holds no program \"%s\"", ENGINE_PACKAGE, name);
            return false;
        }
    }
    if (!isRealFolder(joinPath(plan.guiStage, PACKAGED_WEB_FOLDER))) {
        *why = strFormat("%s holds no folder \"%s\"", GUI_PACKAGE, PACKAGED_WEB_FOLDER);
        return false;
    }
    return true;
}

// The version a package states of itself: the version file it carries at
// its top level, covered by the package's signature. The server's own
// version file is not signed, so only this one shows that a package is
// not an older release offered again. -1 when the package carries none.
int statedVersion(const std::string& stage) {
    std::string text;
    std::string path = joinPath(stage, VERSION_FILE);
    if (!isRegularFile(path) || !readWholeFile(path.c_str(), &text) || text.size() > VERSION_TEXT_LIMIT) return -1;
    return atoi(text.c_str());
}

// Both packages must be of a release newer than this one, unless `force`
// (an older release is then installed on purpose). False with *why.
bool packagesAreNewer(const InstallPlan& plan, int force, std::string* why) {
    const struct {
        const char* name;
        const std::string& stage;
    } packages[] = {{ENGINE_PACKAGE, plan.engineStage}, {GUI_PACKAGE, plan.guiStage}};
    for (const auto& p : packages) {
        int version = statedVersion(p.stage);
        logMessage(nullptr, LOG_DEBUG, "%s states version %d", p.name, version);
        if (force) continue;
        if (version < 0) {
            *why = strFormat("%s states no version (it carries no %s)", p.name, VERSION_FILE);
            return false;
        }
        if (version <= CLIENT_VERSION_NUMBER) {
            *why = strFormat("%s is version %d, not newer than the installed %d; only -forceupgrade installs it",
                             p.name, version, CLIENT_VERSION_NUMBER);
            return false;
        }
    }
    return true;
}

// Asks for the server's version: 1 when it is newer (or `force`), 0 when
// not, -1 when the question failed.
int newerVersionOffered(const EngineContext* ctx, int force, std::string* why) {
    if (force) return 1;
    std::string text;
    if (fetchText(ctx, serverURL(ctx, VERSION_FILE), VERSION_TEXT_LIMIT, &text, why) != 0) {
        fprintf(stderr, "curl_easy_perform() failed: %s\n", why->c_str());
        return -1;
    }
    int offered = atoi(text.c_str());
    logMessage(nullptr, LOG_DEBUG, "checking current server version: %d", offered);
    logMessage(nullptr, LOG_DEBUG, "currently on version: %d", CLIENT_VERSION_NUMBER);
    return offered > CLIENT_VERSION_NUMBER ? 1 : 0;
}

void keepFailedPackage(const EngineContext* ctx, const std::string& work) {
    std::string package = joinPath(work, ENGINE_PACKAGE);
    if (fileExists(package.c_str()) && !cacheFolderNow(ctx).empty())
        renameFile(package.c_str(), (cacheFolderNow(ctx) + ENGINE_PACKAGE).c_str());
}

}  // namespace

// ---- Shared with the vault check and the tests ----

bool verifyPackageSignature(const std::string& publicKeyBase64, const std::string& data,
                            const std::string& signature, std::string* why) {
    std::string text;
    for (char c : publicKeyBase64)
        if (c != ' ' && c != '\t') text += c;
    if (text.empty() || text.size() % 4 != 0) {
        *why = "the setting upgradekey is no base64 text";
        return false;
    }
    std::vector<unsigned char> der(text.size() / 4 * 3 + 1);
    int n = EVP_DecodeBlock(der.data(), (const unsigned char*)text.data(), (int)text.size());
    if (n < 0) {
        *why = "the setting upgradekey is no base64 text";
        return false;
    }
    n -= (int)(text.size() - text.find_last_not_of('=') - 1);
    const unsigned char* p = der.data();
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(d2i_PUBKEY(nullptr, &p, n), EVP_PKEY_free);
    if (!key) {
        *why = "the setting upgradekey holds no public key";
        return false;
    }
    int type = EVP_PKEY_get_base_id(key.get());
    const EVP_MD* digest = type == EVP_PKEY_ED25519 || type == EVP_PKEY_ED448 ? nullptr : EVP_sha256();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    bool good = md && EVP_DigestVerifyInit(md.get(), nullptr, digest, nullptr, key.get()) == 1 &&
                EVP_DigestVerify(md.get(), (const unsigned char*)signature.data(), signature.size(),
                                 (const unsigned char*)data.data(), data.size()) == 1;
    if (!good) *why = "the signature does not match the package";
    return good;
}

int upgradeClient(EngineContext* ctx, int force) {
    if (!force && ctx->blockupgrade != 0) return UPGRADE_NOTHING;
    if (ctx->upgradekey.empty()) {
        logMessage(nullptr, LOG_DEBUG,
                   "Upgrades are off: no upgradekey (the public key of the upgrade packages) is set in the settings");
        return UPGRADE_NOTHING;
    }
    InstallPlan plan;
    plan.installFolder = ctx->path;
    plan.name = ctx->brand;
    plan.work = joinPath(ctx->path, "zupgrade");
    plan.engineStage = joinPath(plan.work, "engine");
    plan.guiStage = joinPath(plan.work, "gui");
    if (createPrivateDirectories(plan.work.c_str()) != 0) {
        logMessage(nullptr, LOG_ERROR, "Automated software upgrade failed: cannot create [%s]", plan.work.c_str());
        return UPGRADE_FAILED;
    }
    std::string why;
    int rc = newerVersionOffered(ctx, force, &why);
    if (rc == 0) {
        logMessage(nullptr, LOG_DEBUG, "No new client upgrade is available for download.");
        return UPGRADE_NOTHING;
    }
    if (rc > 0) rc = fetchVerifiedPackage(ctx, plan.work, ENGINE_PACKAGE, plan.engineStage, &why);
    if (rc == 0) rc = fetchVerifiedPackage(ctx, plan.work, GUI_PACKAGE, plan.guiStage, &why);
    if (rc == 0 && !packageComplete(plan, &why)) rc = -3;
    if (rc == 0 && !packagesAreNewer(plan, force, &why)) rc = -3;
    if (rc != 0) {
        keepFailedPackage(ctx, plan.work);
        logMessage(nullptr, LOG_ERROR, "Automated software upgrade failed with Microsoft System Error Code %ld. FTP: %s",
                   (long)rc, why.c_str());
        return UPGRADE_FAILED;
    }
    if (plan.name.empty() || !installPackages(plan)) {
        logMessage(nullptr, LOG_ERROR, "Automated software upgrade failed: the installed programs are unchanged");
        return UPGRADE_FAILED;
    }
    daemonReplaced = true;
    startScheduler(ctx);
    logMessage(nullptr, LOG_INFO, "Software upgrade staged for next backup.");
    return UPGRADE_INSTALLED;
}

int forceUpgradeClient(EngineContext* ctx, int force) {
    return upgradeClient(ctx, force);
}

int upgradeUnlessBlocked(EngineContext* ctx) {
    return upgradeClient(ctx, 0);
}

bool upgradeInstalledDaemon() {
    return daemonReplaced.load();
}

int toolUpgrade(EngineContext* ctx, CommandRun* run, int force) {
    if (ctx->upgradekey.empty()) {
        printf("Upgrades are off: no upgradekey (the public key of the upgrade packages) is set in %s.ini\n",
               ctx->brand.c_str());
        fflush(stdout);
        return (int)run->carried;
    }
    int rc = force ? forceUpgradeClient(ctx, 1) : upgradeUnlessBlocked(ctx);
    if (rc >= 0) return (int)run->carried;
    printf("Software upgrade failed; the installed programs are unchanged. For more information see %s\n",
           ctx->log.c_str());
    fflush(stdout);
    return ENGINE_UPGRADE_FAILED;
}
