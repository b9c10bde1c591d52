// A daemon installation in a temporary folder for the daemon's tests: the
// identity points there (the daemon "is" <folder>/krels3_scheduler), the
// stand-in engine is installed as <folder>/krels3, and the service log
// takes the shared code's lines.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/guisettings.h"
#include "daemon/identity.h"
#include "daemon/servicelog.h"
#include "foundation/context.h"
#include "foundation/logger.h"
#include "foundation/settings_load.h"
#include "support/test_support.h"

class DaemonInstall {
public:
    DaemonInstall() : dir_("krels3daemon") {
        derive_service_names(dir_.path() + "/krels3_scheduler");
        ServiceIdentity& id = service_identity();
        id.debug = 0;
        id.guiPort = 0;
        id.rmgrEnabled = 1;
        id.rmgrId = 0;
        id.eventLog = 1;
        id.trace = 0;
        setLogSink(service_log_sink);
    }
    ~DaemonInstall() {
        setLogSink(nullptr);
        setInstallLocation("", "");
    }
    DaemonInstall(const DaemonInstall&) = delete;
    DaemonInstall& operator=(const DaemonInstall&) = delete;

    const std::string& folder() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }

    // Puts the stand-in engine at <folder>/<name> (or any other path).
    std::string installEngine(const std::string& path = "") const {
        std::string target = path.empty() ? file("krels3") : path;
        std::error_code ec;
        // Never written through: the file there may be a link of the built engine.
        std::filesystem::remove(target, ec);
        std::filesystem::create_hard_link(STUB_ENGINE, target, ec);
        if (ec) std::filesystem::copy_file(STUB_ENGINE, target, std::filesystem::copy_options::overwrite_existing);
        chmod(target.c_str(), 0755);
        return target;
    }
    // What the stand-in prints for the option (without its dash).
    void canned(const std::string& option, const std::string& output) const {
        std::filesystem::create_directories(file("canned"));
        testsupport::writeFile(file("canned/" + option), output);
    }
    // The argument vectors of the stand-in's runs, in order.
    std::vector<std::vector<std::string>> calls() const {
        return testsupport::readEngineCalls(file("engine_calls"));
    }
    std::string log() const { return testsupport::readFile(service_identity().logPath); }

    // A settings record of this installation, for the launcher's wrappers.
    GuiSettings settings() const {
        GuiSettings s;
        s.path = folder();
        s.brand = "krels3";
        return s;
    }

private:
    testsupport::TempDir dir_;
};
