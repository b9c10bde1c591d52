// The storage-service test peer (tests/peers/winsvc_peer.py): the provider's
// HTTPS storage service, transport-key endpoint and registration server on
// one free loopback port, with a test CA made when it starts. Each object
// starts its own peer and stops it when it goes. Header only.
#pragma once

#include <unistd.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "foundation/storage_methods.h"
#include "support/peer_process.h"
#include "support/test_support.h"

namespace winsvctest {

// Debian's interpreter, which has the cryptography package the peer needs
// (scripts/install-deps installs python3-cryptography); empty when it has
// not.
inline std::string cryptographyPython() {
    const std::string python = "/usr/bin/python3";
    if (access(python.c_str(), X_OK) != 0) return std::string();
    auto probe = testsupport::runProgram({python, "-c", "import cryptography"});
    return probe.status == 0 ? python : std::string();
}

inline std::string fromHex(const std::string& hex) {
    if (hex == "-") return std::string();
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += (char)std::stoi(hex.substr(i, 2), nullptr, 16);
    return out;
}

inline std::string toHex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class WinsvcPeer {
public:
    WinsvcPeer() : dir_("krels3wspeer") {
        std::string python = cryptographyPython();
        if (python.empty()) {
            why_ = "/usr/bin/python3 has no cryptography package (scripts/install-deps installs it)";
            return;
        }
        std::string script = std::string(KRELS3_SOURCE_DIR) + "/tests/peers/winsvc_peer.py";
        std::string line = process_.start({python, script, "--dir", dir_.path()}, dir_.file("peer.err"));
        if (line.rfind("READY", 0) != 0) {
            why_ = "the storage-service peer did not start: " + testsupport::readFile(dir_.file("peer.err"));
            return;
        }
        std::istringstream words(line);
        std::string word;
        while (words >> word) {
            if (word.rfind("port=", 0) == 0) port_ = std::stoi(word.substr(5));
            if (word.rfind("ca=", 0) == 0) ca_ = word.substr(3);
        }
    }

    bool ok() const { return port_ != 0; }

    // Sets the context's slot to this service (data and registration host
    // 127.0.0.1 at the peer's port), enabled, with the label and the
    // account and password it logs in with.
    void setSlot(EngineContext* ctx, int slot, const char* label, const char* account, const char* password) const {
        ctx->rname[slot] = label;
        ctx->rmethod[slot] = METHOD_WINSVC;
        ctx->rflags[slot] = 1;
        ctx->rdataport[slot] = (uint16_t)port_;
        ctx->rregport[slot] = (uint16_t)port_;
        setProtectedField(ctx, &ctx->rhostfqdn[slot], "127.0.0.1");
        setProtectedField(ctx, &ctx->rregfqdn[slot], "127.0.0.1");
        setProtectedField(ctx, &ctx->raccount[slot], account);
        setProtectedField(ctx, &ctx->rpass[slot], password);
    }
    const std::string& why() const { return why_; }
    std::string errText() { return testsupport::readFile(dir_.file("peer.err")); }
    int port() const { return port_; }
    const std::string& caFile() const { return ca_; }

    // The Basic user "<account>\<domain>\<computer>" logs in with password.
    void addAccount(const std::string& user, const std::string& password) {
        process_.ask("ACCOUNT " + user + " " + password);
    }
    // The rules as one line: the peer reads one command a line.
    void setFaults(std::string json) {
        for (char& c : json)
            if (c == '\n' || c == '\r') c = ' ';
        process_.ask("FAULTS " + json);
    }
    void rotateKeys() { process_.ask("ROTATE"); }
    void putObject(const std::string& name, const std::string& bytes) {
        process_.ask("PUT " + name + " " + toHex(bytes));
    }

    std::vector<std::string> statusTexts() { return texts("STATUS"); }

    // (name, size) of the objects whose name begins with prefix.
    std::vector<std::pair<std::string, size_t>> objects(const std::string& prefix = "") {
        std::vector<std::pair<std::string, size_t>> found;
        for (const std::string& item : tokens("OBJECTS " + prefix)) {
            size_t colon = item.find(':');
            found.emplace_back(fromHex(item.substr(0, colon)), std::stoul(item.substr(colon + 1)));
        }
        return found;
    }

    // (name, bytes) of the objects whose name begins with prefix.
    std::vector<std::pair<std::string, std::string>> objectBytes(const std::string& prefix = "") {
        std::vector<std::pair<std::string, std::string>> found;
        for (const std::string& item : tokens("BYTES " + prefix)) {
            size_t colon = item.find(':');
            found.emplace_back(fromHex(item.substr(0, colon)), fromHex(item.substr(colon + 1)));
        }
        return found;
    }

    // "<op>:<action>:<name>" of every request served.
    std::vector<std::string> requests() {
        std::vector<std::string> log;
        for (const std::string& item : tokens("LOG")) {
            size_t second = item.find(':', item.find(':') + 1);
            log.push_back(item.substr(0, second + 1) + fromHex(item.substr(second + 1)));
        }
        return log;
    }
    size_t count(const std::string& opAndAction) {
        size_t n = 0;
        for (const std::string& r : requests())
            if (r.rfind(opAndAction, 0) == 0) n++;
        return n;
    }

    struct Registration {
        std::string kind, account, firstName, billCode;
    };
    std::vector<Registration> registrations() {
        std::vector<Registration> regs;
        for (const std::string& item : tokens("REGS")) {
            std::vector<std::string> f;
            std::istringstream in(item);
            for (std::string part; std::getline(in, part, ':');) f.push_back(part);
            if (f.size() == 4) regs.push_back({f[0], fromHex(f[1]), fromHex(f[2]), fromHex(f[3])});
        }
        return regs;
    }

private:
    std::vector<std::string> tokens(const std::string& command) {
        std::istringstream words(process_.ask(command));
        std::vector<std::string> found;
        std::string word;
        words >> word;  // the answer's name
        while (words >> word) found.push_back(word);
        return found;
    }
    std::vector<std::string> texts(const std::string& command) {
        std::vector<std::string> found;
        for (const std::string& t : tokens(command)) found.push_back(fromHex(t));
        return found;
    }

    testsupport::TempDir dir_;
    testsupport::PeerProcess process_;
    int port_ = 0;
    std::string ca_, why_;
};

}  // namespace winsvctest
