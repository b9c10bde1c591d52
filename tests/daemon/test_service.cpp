// The installation options through a recording service manager, the
// systemd unit, the GUI port of a service run, and the signals that do not
// end the process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "daemon/service.h"
#include "daemon_test_util.h"

namespace {

// The lambdas in the table below capture nothing, so the tests steer them and read them through
// these three variables. The list keeps call order and is compared whole, so a missing, extra or
// misplaced step fails a case.
std::vector<std::string> recorded;
bool definitionPresent = false;
int failingStep = 0;  // 1 install, 2 load, 3 unload, 4 remove

// Notes the step before choosing its result, so a step that fails is still in the list. The
// failure value 5 is the code the log check further down looks for.
int record(const char* step, int number) {
    recorded.push_back(step);
    return failingStep == number ? 5 : 0;
}

const ServiceManagerOps recordingManager = {
    "recording",
    [](const ServiceDefinition&) { return definitionPresent; },
    [](const ServiceDefinition&) { return record("install", 1); },
    [](const ServiceDefinition&) { return record("load", 2); },
    [](const ServiceDefinition&) { return record("unload", 3); },
    [](const ServiceDefinition&) { return record("remove", 4); },
};

using Steps = std::vector<std::string>;

}  // namespace

TEST(ServiceOptions, EachOptionTakesTheStepsOfTheServiceManager) {
    DaemonInstall d;
    struct Case {
        char option;
        bool present;
        // The recorder's answer on presence is fixed for a whole case: its remove step does not
        // clear it. That is why 'x' with true shows no install after the remove, while 'x' with
        // false does.
        Steps steps;
    } cases[] = {
        {'i', false, {"install", "load", "load"}},
        {'i', true, {"load", "load"}},
        {'x', true, {"remove", "load", "load"}},
        {'x', false, {"remove", "install", "load", "load"}},
        {'e', true, {"unload"}},
        {'s', true, {"load"}},
        {'u', true, {"remove"}},
    };
    for (const Case& c : cases) {
        recorded.clear();
        definitionPresent = c.present;
        // Step numbers start at 1, so 0 matches none and every step succeeds.
        failingStep = 0;
        EXPECT_EQ(run_service_option(c.option, &recordingManager), 0) << c.option;
        EXPECT_EQ(recorded, c.steps) << c.option;
    }
    // An option outside the table gives -1, distinct from 0 for success and 1 for a failed step.
    EXPECT_EQ(run_service_option('w', &recordingManager), -1);

    // A step that fails is not reported as success.
    recorded.clear();
    // The definition must be absent here, or 'i' would skip the install that is meant to fail.
    definitionPresent = false;
    failingStep = 1;
    EXPECT_EQ(run_service_option('i', &recordingManager), 1);
    // The failed install ends the option: neither of the two loads follows.
    EXPECT_EQ(recorded, (Steps{"install"}));
    failingStep = 3;
    EXPECT_EQ(run_service_option('e', &recordingManager), 1);
    EXPECT_NE(d.log().find("could not stop the service (code 5)"), std::string::npos);
}

TEST(ServiceOptions, TheUnitRestartsTheDaemonAndSparesTheEnginesItStarted) {
    DaemonInstall d;
    ServiceDefinition service = service_definition();
    EXPECT_EQ(service.label, "com.krels3.tarvola");
    EXPECT_EQ(service.executable, d.folder() + "/krels3_scheduler");
    std::string unit = serviceUnitText(service);
    for (const char* line : {"Restart=always\n", "RestartSec=10\n", "KillMode=process\n",
                             "WantedBy=multi-user.target\n",
                             "Description=Scheduling service (krels3_scheduler) for krels3 online backup\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    // The quotes enclose the path alone; the -r argument stays outside them.
    EXPECT_NE(unit.find("ExecStart=\"" + d.folder() + "/krels3_scheduler\" -r\n"), std::string::npos) << unit;

    // In a unit file a percent sign starts a specifier and a quote would end the quoted path, so
    // 100% must come out as 100%% and each inner quote with a backslash before it.
    service.executable = "/opt/my \"backup\"/100%/krels3_scheduler";
    EXPECT_NE(serviceUnitText(service).find("ExecStart=\"/opt/my \\\"backup\\\"/100%%/krels3_scheduler\" -r\n"),
              std::string::npos);
    testsupport::EnvironmentScope units("KRELS3_UNIT_FOLDER", "/tmp/units/");
    EXPECT_EQ(serviceUnitPath(service), "/tmp/units/com.krels3.tarvola.service");
}

TEST(ServiceRun, TheGuiPortIsTheSettingsOwnOrTheFirstFreeStepFromThePrefsPort) {
    DaemonInstall d;
    testsupport::LoopbackListener listener;
    int busy = listener.port();
    ASSERT_NE(busy, 0);

    GuiSettings settings;
    settings.GUITCP = busy;
    // With true the port is taken as it stands, although the listener is holding it.
    EXPECT_EQ(choose_gui_port(&settings, true), busy);
    EXPECT_EQ(service_identity().guiPort.load(), busy);
    EXPECT_NE(d.log().find("Using TCPport from INI = " + std::to_string(busy)), std::string::npos);

    // With false the search starts from the identity's port, not from settings.GUITCP, so the busy
    // port goes here and 3443 must not be the result.
    service_identity().guiPort = busy;
    settings.GUITCP = 3443;  // the load's fallback, not the settings file's
    int chosen = choose_gui_port(&settings, false);
    EXPECT_GT(chosen, busy);
    // Only the step is checked, not the exact port, as another process may hold the next one: from
    // 40000 the result may be 41000 or 42000.
    EXPECT_EQ((chosen - busy) % 1000, 0);
    EXPECT_EQ(settings.GUITCP, chosen);
    EXPECT_EQ(service_identity().guiPort.load(), chosen);
    EXPECT_NE(d.log().find("TCPport " + std::to_string(busy) + " in use, will try +1000"), std::string::npos);
}

TEST(ServiceRun, ContinueAndUnknownSignalsDoNotEndTheProcess) {
    DaemonInstall d;
    struct sigaction oldCont {}, oldUrg {};
    // A null new action only reads the current one. Both are put back after the calls, so a change
    // made by the handler cannot reach later tests in this process.
    sigaction(SIGCONT, nullptr, &oldCont);
    sigaction(SIGURG, nullptr, &oldUrg);
    // The handler is called as a plain function, so reaching the next line already shows that it
    // returned.
    handleSignalGracefully(SIGCONT);
    handleSignalGracefully(SIGURG);
    sigaction(SIGCONT, &oldCont, nullptr);
    sigaction(SIGURG, &oldUrg, nullptr);
    std::string log = d.log();
    EXPECT_NE(log.find("SIGCONT signal received, exiting gracefully"), std::string::npos);
    EXPECT_NE(log.find("Unexpected signal " + std::to_string(SIGURG) + " received, exiting gracefully"),
              std::string::npos);
    EXPECT_EQ(log.find("End, "), std::string::npos);
}
