// The service daemon krels3_scheduler.
#include "daemon/request_standin.h"
#include "daemon/service.h"

int main(int argc, char** argv) {
    DaemonStart start;
    start.processRequest = standin_process_request;
    return scheduler_main(argc, argv, start);
}
