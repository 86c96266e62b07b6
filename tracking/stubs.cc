// Temporary stand-ins until the tracking subsystem lands; delete file by file.
#include "control/handlers.h"

int init_render_rthread(unsigned long) { return -ENOSYS; }
int get_render_rthread(unsigned long) { return -ENOSYS; }
int stop_render_rthread(unsigned long) { return -ENOSYS; }
int get_render_hrthread(unsigned long) { return -ENOSYS; }
int destroy_render_rthread(unsigned long) { return -ENOSYS; }
int get_frame_info(unsigned long) { return -ENOSYS; }
void add_render_rthread(struct task_struct *) {}
void remove_render_rthread(struct task_struct *) {}
void add_waker_to_render_rthread(struct task_struct *) {}
