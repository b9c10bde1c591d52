// The service daemon krels3_scheduler.
#include "daemon/service.h"
#include "gui/gui.h"

int main(int argc, char** argv) {
    DaemonStart start;
    start.processRequest = krel_process_request;
    return scheduler_main(argc, argv, start);
}
