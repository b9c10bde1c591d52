// The S3 test peer of the storage tests: moto's server over TLS with
// signature checks on, and the fault-injecting proxy in front of it
// (tests/peers/s3_peer.py). One peer serves the whole test program; it is
// started by the first test that needs it and stops when the program ends
// (it serves until its standard input closes).
#pragma once

#include <glob.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/aes.h"
#include "foundation/context.h"
#include "support/peer_process.h"
#include "support/test_support.h"

namespace s3test {

// Stores a credential or host in a slot field as the key chain does.
inline void setField(const EngineContext* ctx, ProtectedField* field, const std::string& text) {
    setProtectedField(ctx, field, text.c_str());
}

// An interpreter that has moto, or an empty text.
inline std::string findMotoPython() {
    std::vector<std::string> candidates;
    if (const char* given = getenv("KRELS3_MOTO_PYTHON"))
        candidates.push_back(given);
    // pyenv's interpreters directly: its shims are scripts that cost a
    // second at every start.
    glob_t found;
    if (glob("/root/.pyenv/versions/*/bin/python3", 0, nullptr, &found) == 0) {
        for (size_t i = found.gl_pathc; i > 0; i--)
            candidates.push_back(found.gl_pathv[i - 1]);
        globfree(&found);
    }
    candidates.push_back("/root/.pyenv/shims/python3");
    candidates.push_back("/usr/local/bin/python3");
    candidates.push_back("/usr/bin/python3");
    for (const std::string& python : candidates) {
        if (access(python.c_str(), X_OK) != 0)
            continue;
        auto probe = testsupport::runProgram(
            {python, "-c",
             "import importlib.util as u, sys\n"
             "ok = all(u.find_spec(m) for m in ('moto', 'werkzeug'))\n"
             "print(sys.executable if ok else '')"});
        std::string exe = probe.out.substr(0, probe.out.find('\n'));
        if (probe.status == 0 && !exe.empty())
            return exe;
    }
    return std::string();
}

inline std::string field(const std::string& line, const std::string& name) {
    size_t at = line.find(name + "=");
    if (at == std::string::npos)
        return std::string();
    at += name.size() + 1;
    return line.substr(at, line.find(' ', at) - at);
}

class S3Peer {
public:
    // The program's peer, started on first use; check ok() / why().
    static S3Peer& shared() {
        static S3Peer peer;
        return peer;
    }

    bool ok() const { return port_ != 0; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    int proxyPort() const { return proxyPort_; }
    const std::string& accessKey() const { return access_; }
    const std::string& secretKey() const { return secret_; }
    const std::string& caFile() const { return ca_; }
    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string proxyHost() const { return "127.0.0.1:" + std::to_string(proxyPort_); }

    // Replaces the proxy's fault rules (JSON list, see fault_proxy.py) and
    // empties its request log.
    void setFaults(const std::string& json) {
        testsupport::writeFile(dir_.file("rules.json"), json);
        testsupport::writeFile(dir_.file("proxy.log"), "");
    }
    // The proxy's log lines: "<method> <target> <action>".
    std::vector<std::string> proxyLog() const {
        std::vector<std::string> lines;
        std::istringstream in(testsupport::readFile(dir_.file("proxy.log")));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    // Stores `count` one-byte objects <prefix><64-digit index> in the bucket
    // directly, bypassing the protocol (fixtures too large to upload).
    bool seed(const std::string& bucket, const std::string& prefix, int count) {
        return ask("SEED " + bucket + " " + prefix + " " + std::to_string(count)) == "SEEDED";
    }

    // Deletes one object of the bucket behind the engine's back.
    bool deleteKey(const std::string& bucket, const std::string& key) {
        return ask("DELETE " + bucket + " " + key) == "DELETED";
    }

    // Flips one bit of the object's byte at `offset` behind the engine's
    // back, as a bad sector or bit rot would.
    bool flipByte(const std::string& bucket, const std::string& key, size_t offset) {
        return ask("FLIP " + bucket + " " + key + " " + std::to_string(offset)) == "FLIPPED";
    }

    // The object's bytes, read from the store directly ("" when it is not
    // there; `found` tells).
    std::string objectBytes(const std::string& bucket, const std::string& key, bool* found = nullptr) {
        std::string path = dir_.file("saved-object");
        unlink(path.c_str());
        bool saved = ask("SAVE " + bucket + " " + key + " " + path) == "SAVED";
        if (found) *found = saved;
        return saved ? testsupport::readFile(path) : std::string();
    }

    // When the object was last written, as the store keeps it (to the
    // microsecond); "" when it is not there. Two writes of the same bytes
    // differ here.
    std::string objectStamp(const std::string& bucket, const std::string& key) {
        std::string answer = ask("STAMP " + bucket + " " + key);
        return answer.rfind("STAMP ", 0) == 0 ? answer.substr(6) : std::string();
    }

    // Stores the bytes as the object behind the engine's back (as whoever
    // may write the bucket would).
    bool putObject(const std::string& bucket, const std::string& key, const std::string& bytes) {
        std::string path = dir_.file("put-object");
        testsupport::writeFile(path, bytes);
        return ask("PUT " + bucket + " " + key + " " + path) == "PUT";
    }

    // The keys of the bucket that begin with the prefix, read from the store
    // directly (none when the bucket does not exist).
    std::vector<std::string> listKeys(const std::string& bucket, const std::string& prefix) {
        std::istringstream words(ask("LIST " + bucket + " " + prefix));
        std::vector<std::string> keys;
        std::string word;
        if (!(words >> word) || word != "KEYS")
            return keys;
        while (words >> word)
            keys.push_back(word);
        return keys;
    }

private:
    S3Peer() : dir_("krels3s3peer") { start(); }

    // One command line to the peer and its one-line answer.
    std::string ask(const std::string& command) { return process_.ask(command); }

    bool makeCertificates() {
        auto run = [](const std::vector<std::string>& argv) {
            return testsupport::runProgram(argv).status == 0;
        };
        std::string d = dir_.path();
        testsupport::writeFile(d + "/ext.cnf",
                               "subjectAltName=DNS:localhost,DNS:s3.krels3.test,DNS:*.s3.krels3.test,"
                               "IP:127.0.0.1\n");
        ca_ = d + "/ca.crt";
        return run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                    d + "/ca.key", "-out", ca_, "-days", "2", "-subj", "/CN=krels3 test CA"}) &&
               run({"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key",
                    "-out", d + "/server.csr", "-subj", "/CN=localhost"}) &&
               run({"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", ca_, "-CAkey",
                    d + "/ca.key", "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile",
                    d + "/ext.cnf"});
    }

    void start() {
        std::string python = findMotoPython();
        if (python.empty()) {
            why_ = "no Python with moto found (set KRELS3_MOTO_PYTHON)";
            return;
        }
        if (!makeCertificates()) {
            why_ = "openssl could not make the test certificates";
            return;
        }
        setFaults("[]");
        std::string script = std::string(KRELS3_SOURCE_DIR) + "/tests/peers/s3_peer.py";
        std::vector<std::string> args = {python, script, "--cert", dir_.file("server.crt"), "--key",
                                         dir_.file("server.key"), "--ca", ca_, "--proxy-rules",
                                         dir_.file("rules.json"), "--proxy-log", dir_.file("proxy.log")};
        std::string line = process_.start(args, dir_.file("peer.err"));
        if (line.rfind("READY", 0) != 0) {
            why_ = "the S3 peer did not start: " + testsupport::readFile(dir_.file("peer.err"));
            return;
        }
        access_ = field(line, "access");
        secret_ = field(line, "secret");
        proxyPort_ = std::stoi(field(line, "proxy"));
        port_ = std::stoi(field(line, "port"));
    }

    testsupport::TempDir dir_;
    testsupport::PeerProcess process_;
    int port_ = 0, proxyPort_ = 0;
    std::string access_, secret_, ca_, why_;
};

}  // namespace s3test

// In a fixture's SetUp: `peer` becomes the program's peer with no faults
// set. CI must run the tests; elsewhere a machine without moto skips them.
// (A macro: FAIL and GTEST_SKIP return from the function they stand in.)
#define TAKE_SHARED_S3_PEER(peer)                                              \
    do {                                                                       \
        (peer) = &s3test::S3Peer::shared();                                    \
        if (!(peer)->ok() && getenv("CI") != nullptr) FAIL() << (peer)->why(); \
        if (!(peer)->ok()) GTEST_SKIP() << (peer)->why();                      \
        (peer)->setFaults("[]");                                               \
    } while (0)
