/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The render tracking commands, as the dispatcher sees them.  Each handler
 * takes the caller's argument (the user address of its record) and returns
 * 0 or a negative errno.  The hooks' bodies are in tracking/hooks.h.
 */
#ifndef TAVRIK_TRACKING_COMMANDS_H
#define TAVRIK_TRACKING_COMMANDS_H

#include "platform/platform.h"

int init_render_rthread(unsigned long arg);
int get_render_rthread(unsigned long arg);
int stop_render_rthread(unsigned long arg);
int get_render_hrthread(unsigned long arg);
int destroy_render_rthread(unsigned long arg);
int get_frame_info(unsigned long arg);

/*
 * For the module's exit: tracking ends, whatever is tracked, and the table
 * gives back every task reference it holds.  Logs nothing.
 */
void end_render_rthread(void);

#endif /* TAVRIK_TRACKING_COMMANDS_H */
