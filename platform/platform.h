/* SPDX-License-Identifier: GPL-2.0 */
/* Everything the module may use of the kernel and of sched-walt. */
#ifndef TAVRIK_PLATFORM_PLATFORM_H
#define TAVRIK_PLATFORM_PLATFORM_H

#include "platform/compiler.h"
#include "platform/kernel.h"
#include "platform/locks.h"
#include "platform/module.h"
#include "platform/rcu.h"
#include "platform/sched.h"
#include "platform/task.h"
#include "platform/types.h"
#include "platform/walt.h"

#endif
