// The service daemon krels3_scheduler.
#include "daemon/service.h"
#include "gui/gui.h"
#include "gui/restore_request.h"

namespace {

// RSTRDATA of the management portal: the GUI's restore request.
int management_restore(const std::string& request, const GuiSettings& settings, size_t limit, std::string* output) {
    return (int)restore_files_folders(request, settings, limit, output);
}

}  // namespace

int main(int argc, char** argv) {
    DaemonStart start;
    start.processRequest = krel_process_request;
    start.managementRestore = management_restore;
    return scheduler_main(argc, argv, start);
}
