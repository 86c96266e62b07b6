// Temporary stand-ins until these commands land; delete with the first of them.
#include "control/handlers.h"

int perf_ctrl_set_vip_prio(unsigned long) { return -ENOSYS; }
int select_pipeline_cpu(unsigned long) { return -ENOSYS; }
int pipeline_task_boost(unsigned long) { return -ENOSYS; }
