// Temporary stand-ins until these commands land; delete with the first of them.
#include "control/handlers.h"

int perf_ctrl_get_sched_stat(unsigned long) { return -ENOSYS; }
int get_tid_by_name(unsigned long) { return -ENOSYS; }
int get_gpu_data(unsigned long) { return -ENOSYS; }
