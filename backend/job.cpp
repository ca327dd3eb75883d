#include "job.h"

#include "log.h"

int run_job(int, char*[]) {
    qvlog::err("ALERT: qvback [HNV] job mode is not available yet");
    return 5;
}
