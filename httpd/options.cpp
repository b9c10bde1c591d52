// The server's options and its entry from the daemon: the option table,
// webserver.conf and the command line, the usage text, the stop signal.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "httpd/httpd_int.h"
#include "foundation/platform.h"
#include "foundation/sysquery.h"
#include "foundation/text.h"
#include "foundation/timeutil.h"

const ServerOption ServerOptionTable[OPTION_COUNT + 1] = {
    {"C", "cgi_pattern", "**.cgi$|**.pl$|**.php$"},
    {"E", "cgi_environment", nullptr},
    {"G", "put_delete_passwords_file", nullptr},
    {"I", "cgi_interpreter", nullptr},
    {"M", "max_request_size", "1048576"},
    {"P", "protect_uri", nullptr},
    {"R", "authentication_domain", "example.invalid"},
    {"S", "ssi_pattern", "**.shtml$|**.shtm$"},
    {"a", "access_log_file", nullptr},
    {"c", "ssl_chain_file", nullptr},
    {"d", "enable_directory_listing", "yes"},
    {"e", "error_log_file", nullptr},
    {"g", "global_passwords_file", nullptr},
    {"i", "index_files", "index.html,index.htm,index.cgi,index.shtml,index.php"},
    {"k", "enable_keep_alive", "no"},
    {"l", "access_control_list", nullptr},
    {"m", "extra_mime_types", nullptr},
    {"p", "listening_ports", "8080"},
    {"r", "document_root", "."},
    {"s", "ssl_certificate", nullptr},
    {"t", "num_threads", "10"},
    {"u", "run_as_user", nullptr},
    {"w", "url_rewrite_patterns", nullptr},
    {"x", "hide_files_patterns", nullptr},
    // "yes" binds a port given without an address to every address instead
    // of the loopback address only: it opens the GUI to the network.
    {"n", "network_access", "no"},
    {nullptr, nullptr, nullptr},
};

namespace {

// Pairs held by webserver_main: 40 slots, a pair may start in slots 0 to 36.
constexpr size_t MAX_OPTION_PAIRS = 19;
constexpr size_t CONFIG_LINE_LIMIT = 8191;
constexpr size_t CONFIG_NAME_LIMIT = 1023;
constexpr size_t CONFIG_FILE_LIMIT = 65536;

std::atomic<int> stopSignal{0};
char startText[32] = "";

// Says why the server does not start. Its callers return the refusal
// up to webserver_main rather than end the process: inside the daemon the
// server is one thread, and an exit() there would run the destructors of
// what the other threads are still using.
void refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));

void refuse(const char* format, ...) {
    char message[200];
    va_list args;
    va_start(args, format);
    vsnprintf(message, sizeof message, format, args);
    va_end(args);
    fprintf(stderr, "%s\n", message);
}

void webserver_usage() {
    fprintf(stderr, "Embedded web server %s, built %s\n", SERVER_VERSION, __DATE__);
    fprintf(stderr, "Usage:\n");
    fprintf(stderr, "  webserver -A <htpasswd_file> <realm> <user> <passwd>\n");
    fprintf(stderr, "  webserver <config_file>\n");
    fprintf(stderr, "  webserver [-option value ...]\n");
    fprintf(stderr, "\nOPTIONS:\n");
    for (int i = 0; i < OPTION_COUNT; i++) {
        const ServerOption& row = ServerOptionTable[i];
        fprintf(stderr, "  -%s %s (default: \"%s\")\n", row.shortName, row.longName,
                row.defaultValue ? row.defaultValue : "");
    }
    fprintf(stderr, "See docs/architecture.md of the source for what each option does.\n");
    fprintf(stderr, "Example:\n  webserver -s cert.pem -p 80,443s -d no\n");
}

struct OptionList {
    std::vector<std::string> names;
    std::vector<std::string> values;
};

// False, having said why, when the option cannot be taken.
bool add_webserver_option(OptionList* list, const char* name, const char* value) {
    if (strcmp(name, "document_root") == 0 || strcmp(name, "r") == 0) {
        std::string folder = value;
        size_t comma = folder.find(',');
        if (comma != std::string::npos && comma <= CONFIG_NAME_LIMIT) folder.resize(comma);
        struct stat facts;
        if (stat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
            int error = errno ? errno : ENOTDIR;
            refuse("Invalid root directory: [%s]: %s", value, system_error_text(error).c_str());
            return false;
        }
    }
    if (list->names.size() >= MAX_OPTION_PAIRS) {
        refuse("Too many options specified");
        return false;
    }
    list->names.push_back(name);
    list->values.push_back(value);
    return true;
}

// "name rest-of-line" lines; '#' starts a comment line or ends the value.
// False, having said why, at the first line that cannot be taken.
bool read_config_file(const std::string& path, std::istream& file, OptionList* list) {
    fprintf(stderr, "Loading config file %s\n", path.c_str());
    std::string line;
    int lineNumber = 0;
    while (std::getline(file, line)) {
        lineNumber++;
        if (line.size() > CONFIG_LINE_LIMIT) line.resize(CONFIG_LINE_LIMIT);
        if (line.find_first_not_of(" \t\r") == std::string::npos || line[0] == '#') continue;
        size_t nameStart = line.find_first_not_of(" \t\r");
        size_t nameEnd = line.find_first_of(" \t\r\n", nameStart);
        size_t valueStart = nameEnd == std::string::npos ? std::string::npos : line.find_first_not_of(" \t", nameEnd);
        size_t valueEnd = valueStart == std::string::npos ? std::string::npos : line.find_first_of("\r\n#", valueStart);
        if (valueStart == std::string::npos || valueEnd == valueStart) {
            refuse("%s: line %d is invalid", path.c_str(), lineNumber);
            return false;
        }
        std::string name = line.substr(nameStart, nameEnd - nameStart);
        std::string value = line.substr(valueStart, valueEnd == std::string::npos ? std::string::npos
                                                                                   : valueEnd - valueStart);
        if (!add_webserver_option(list, name.c_str(), value.c_str())) return false;
    }
    return true;
}

// Why the option file beside the program is not the server's own, or
// nullptr when it is: a regular file of the process's user that nobody
// else may write.
const char* foreign_config_file(const struct stat& facts) {
    if (!S_ISREG(facts.st_mode)) return "it is not a regular file";
    if (facts.st_uid != geteuid()) return "another user owns it";
    if (facts.st_mode & (S_IWGRP | S_IWOTH)) return "others may write it";
    if (facts.st_size > (off_t)CONFIG_FILE_LIMIT) return "it is too large";
    return nullptr;
}

// The option file beside the program, read only when it is the server's
// own: it configures a server that runs as root (where its access log is
// written among others), so a file another user wrote, or may still
// write, is never taken. False when there is none to take: absent, or
// ignored with the reason said (the server then starts without it).
bool read_own_config_file(const std::string& path, std::string* text) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const char* why = nullptr;
    struct stat facts;
    if (fd < 0)
        why = errno == ELOOP ? "it is a link" : nullptr;
    else if (fstat(fd, &facts) != 0)
        why = "it cannot be examined";
    else
        why = foreign_config_file(facts);
    if (fd >= 0 && !why) {
        text->resize((size_t)facts.st_size);
        ssize_t n = readFull(fd, text->data(), text->size());
        if (n < 0) why = "it cannot be read";
        else text->resize((size_t)n);
    }
    if (fd >= 0) close(fd);
    if (why) {
        fprintf(stderr, "Ignoring config file %s: %s\n", path.c_str(), why);
        server_logf(HTTPD_LOG_WARNING, "Ignoring config file %s: %s\n", path.c_str(), why);
    }
    return fd >= 0 && !why;
}

std::string default_config_path(const char* argv0) {
    const char* slash = argv0 ? strrchr(argv0, '/') : nullptr;
    if (!slash) return "webserver.conf";
    return std::string(argv0, (size_t)(slash - argv0)) + "/webserver.conf";
}

void on_stop_signal(int signalNumber) {
    stopSignal.store(signalNumber);
}

int webserver_log_callback(int event, HttpConnection* conn) {
    if (event == SERVER_EVENT_LOG && conn && conn->logMessage) {
        fputs(conn->logMessage, stdout);
        fputs("\n", stdout);
        fflush(stdout);
    }
    return 0;
}

void record_start_text() {
    SystemTime now;
    GetLocalTime(&now);
    snprintf(startText, sizeof startText, "%04d-%02d-%02d %02d:%02d", now.year, now.month, now.day, now.hour,
             now.minute);
}

// The "-A" form: 0 when the file was updated, else 1 (process status).
int run_password_edit(int argc, char** argv) {
    if (argc != 6) {
        webserver_usage();
        return 1;
    }
    return edit_htdigest_file(argv[2], argv[3], argv[4], argv[5]) ? 0 : 1;
}

// The options of webserver.conf (or the file named first), then those of
// the command line. False, having said why, when one cannot be taken.
bool gather_options(int argc, char** argv, OptionList* list) {
    int first = 1;
    std::string configPath;
    if (argc >= 2 && argv[1][0] != '-') {
        configPath = std::string(argv[1]).substr(0, CONFIG_NAME_LIMIT);
        first = 2;
        std::ifstream file(configPath);
        if (!file) {
            refuse("Cannot open config file %s: %s", configPath.c_str(), system_error_text(errno).c_str());
            return false;
        }
        if (!read_config_file(configPath, file, list)) return false;
    } else {
        configPath = default_config_path(argc > 0 ? argv[0] : nullptr);
        std::string text;
        if (read_own_config_file(configPath, &text)) {
            std::istringstream file(text);
            if (!read_config_file(configPath, file, list)) return false;
        }
    }
    for (int i = first; i < argc; i += 2) {
        if (argv[i][0] != '-' || i + 1 >= argc) {
            webserver_usage();
            return false;
        }
        if (!add_webserver_option(list, argv[i] + 1, argv[i + 1])) return false;
    }
    return true;
}

}  // namespace

int stop_signal_number() {
    return stopSignal.load();
}

const char* webserver_start_text() {
    return startText;
}

int webserver_main(int argc, char** argv) {
    setThreadStackSize(0, 32);
    record_start_text();
    if (argc >= 2 && strcmp(argv[1], "-A") == 0) return run_password_edit(argc, argv);
    if (argc == 2 && (strcmp(argv[1], "-h") == 0 || strcmp(argv[1], "--help") == 0)) {
        webserver_usage();
        return 1;
    }

    OptionList list;
    if (!gather_options(argc, argv, &list)) return 1;

    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    std::vector<const char*> pairs;
    for (size_t i = 0; i < list.names.size(); i++) {
        pairs.push_back(list.names[i].c_str());
        pairs.push_back(list.values[i].c_str());
    }
    pairs.push_back(nullptr);
    ServerContext* ctx = start_web_server(webserver_log_callback, nullptr, pairs.data());
    list = OptionList{};
    if (!ctx) {
        refuse("Failed to start web server.");
        return 1;
    }
    if (auto listening = httpdServices().listening) listening(server_port(ctx, 0));

    server_trace("Entering service loop", false);
    while (stopSignal.load() == 0) sleep(1);
    server_logf(HTTPD_LOG_INFO, "      Exiting on signal %d, waiting for all threads to finish...\n", stopSignal.load());
    stop_web_server(ctx);
    return 0;
}
