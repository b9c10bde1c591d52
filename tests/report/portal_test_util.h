// The portal test peer (tests/peers/portal_peer.py) and the requests it
// recorded, for the unit and program tests of the portal posts.
#pragma once

#include <cjson/cJSON.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/python_peer.h"
#include "support/test_support.h"

namespace portaltest {

// One request as the peer recorded it.
struct Request {
    std::string method, path, auth;
    std::map<std::string, std::string> fields;
};

inline std::vector<Request> readRequests(const std::string& logPath) {
    std::vector<Request> requests;
    std::istringstream in(testsupport::readFile(logPath));
    for (std::string line; std::getline(in, line);) {
        cJSON* json = cJSON_Parse(line.c_str());
        if (!json) continue;
        Request r;
        r.method = cJSON_GetStringValue(cJSON_GetObjectItem(json, "method"));
        r.path = cJSON_GetStringValue(cJSON_GetObjectItem(json, "path"));
        r.auth = cJSON_GetStringValue(cJSON_GetObjectItem(json, "auth"));
        cJSON* field = nullptr;
        cJSON_ArrayForEach(field, cJSON_GetObjectItem(json, "fields")) r.fields[field->string] = field->valuestring;
        cJSON_Delete(json);
        requests.push_back(std::move(r));
    }
    return requests;
}

// Upper-case hex of a text's bytes, as the posts send hex fields.
inline std::string hexOf(const std::string& text) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : text) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// A portal peer in `dir` (its log posts.log, its rules rules.json). With a
// certificate stem it serves HTTPS with <dir>/<stem>.crt and .key.
class PortalPeer {
public:
    PortalPeer(const std::string& dir, const std::string& certStem = "") : dir_(dir) {
        testsupport::writeFile(dir + "/rules.json", "[]");
        std::vector<std::string> args = {"--log", dir + "/posts.log", "--rules", dir + "/rules.json"};
        if (!certStem.empty()) {
            args.insert(args.end(), {"--cert", dir + "/" + certStem + ".crt", "--key", dir + "/" + certStem + ".key"});
        }
        peer_ = std::make_unique<testsupport::PythonPeer>("portal_peer.py", args, dir + "/portal_peer.err");
    }
    int port() const { return peer_->port(); }
    // Fault rules as portal_peer.py reads them (a JSON list).
    void setRules(const std::string& json) { testsupport::writeFile(dir_ + "/rules.json", json); }
    std::vector<Request> requests() const { return readRequests(dir_ + "/posts.log"); }

private:
    std::string dir_;
    std::unique_ptr<testsupport::PythonPeer> peer_;
};

}  // namespace portaltest
