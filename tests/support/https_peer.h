// A loopback HTTPS peer of the tests (tests/peers/https_files_peer.py)
// with a self-signed certificate for 127.0.0.1 made for it: it serves the
// files of a folder, or one fixed body, and stops with the object.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace testsupport {

// A self-signed certificate and key for 127.0.0.1 and localhost in the
// folder: <stem>.crt, <stem>.key. True when openssl made them.
inline bool makeLoopbackCertificate(const std::string& folder, const std::string& stem) {
    return runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       folder + "/" + stem + ".key", "-out", folder + "/" + stem + ".crt", "-days", "2", "-subj",
                       "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"})
               .status == 0;
}

class HttpsPeer {
public:
    // folder: the files served; body: when not empty, the one reply to
    // every GET. The certificate <stem>.crt/.key must exist in certFolder.
    HttpsPeer(const std::string& certFolder, const std::string& stem, const std::string& folder,
              const std::string& body = "") {
        // Appended to a named string: g++ 12 misreads a temporary's short
        // buffer when it is moved through operator+ (-Wstringop-overread).
        std::string script = KRELS3_SOURCE_DIR;
        script += "/tests/peers/https_files_peer.py";
        std::vector<std::string> argv = {"/usr/bin/python3", script, "--cert", certFolder + "/" + stem + ".crt",
                                         "--key", certFolder + "/" + stem + ".key", "--log", dir_.file("requests.log")};
        if (body.empty()) {
            argv.insert(argv.end(), {"--folder", folder});
        } else {
            argv.insert(argv.end(), {"--body", body});
        }
        pid_ = startProgram(argv, {}, dir_.file("out.txt"), dir_.file("err.txt"));
        for (int i = 0; i < 200 && pid_ > 0; i++) {
            std::string out = readFile(dir_.file("out.txt"));
            size_t at = out.find("READY port=");
            if (at != std::string::npos && out.find('\n', at) != std::string::npos) {
                port_ = std::stoi(out.substr(at + 11));
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~HttpsPeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitProgram(pid_, 5000);
        }
    }
    HttpsPeer(const HttpsPeer&) = delete;
    HttpsPeer& operator=(const HttpsPeer&) = delete;
    int port() const { return port_; }
    std::string requests() const { return readFile(dir_.file("requests.log")); }
    std::string errors() const { return readFile(dir_.file("err.txt")); }

private:
    TempDir dir_{"krels3httpspeer"};
    int pid_ = 0;
    int port_ = 0;
};

}  // namespace testsupport
