/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Pipeline placement: SELECT_PIPELINE_CPU gives each of up to eight listed
 * threads a CPU of its own through its WALT record, and PIPELINE_TASK_BOOST
 * raises their minimum utilisation clamp.  Each command remembers the last
 * list it acted on.
 *
 * Both commands run in the daemon's process context and may sleep.  Several
 * daemon threads may issue them at once, so each command's module-wide state
 * is guarded by a mutex of its own: one CPU must never be handed out twice
 * and a remembered list must never be a mix of two requests.  The two
 * mutexes never nest.
 */
#ifndef TAVRIK_CONTROL_PIPELINE_H
#define TAVRIK_CONTROL_PIPELINE_H

#include "platform/platform.h"
#include "tavrik/perf_ctrl.h"

/* True when one of the rows of `info` names the thread `pid` (pid non-zero). */
static inline bool pipeline_info_lists(const struct pipeline_info *info, pid_t pid)
{
	for (unsigned int i = 0; i < PIPELINE_MAX_TASKS; i++)
		if (info->pipeline_tasks_info[i].pid == pid)
			return true;
	return false;
}

/* ---- SELECT_PIPELINE_CPU ------------------------------------------------ */

/* Serialises SELECT_PIPELINE_CPU (lock class rank 2). */
extern struct plat_mutex g_pipeline_lock;

/*
 * The last request that the change test accepted; all zero until the first.
 * Guarded by g_pipeline_lock.
 */
extern struct pipeline_info last_pipeline_info TA_GUARDED(g_pipeline_lock);

/*
 * The CPUs that may still be handed to pipeline threads: rebuilt at the
 * start of every selection, the CPUs left over after it.  Guarded by
 * g_pipeline_lock.
 */
extern struct plat_cpumask available_pipeline_mcpus TA_GUARDED(g_pipeline_lock);

/* The CPU that rows of the last cluster are pinned to. */
#define PIPELINE_PIN_CPU 7

/*
 * For the module's exit: every thread of the last list loses its CPU, as a
 * selection that leaves it out would take it away, and the list is
 * forgotten.  May sleep.
 */
void release_pipeline_cpus(void) TA_EXCL(g_pipeline_lock);

/* ---- PIPELINE_TASK_BOOST ------------------------------------------------ */

/* Serialises PIPELINE_TASK_BOOST (lock class rank 3). */
extern struct plat_mutex g_boost_lock;

/* The previous boost request; all zero until the first.  Guarded by g_boost_lock. */
extern struct pipeline_info last_boost_info TA_GUARDED(g_boost_lock);

/*
 * Sets (boost_util > 0) or removes (0) the minimum utilisation clamp of the
 * thread `rpid` of the caller's pid namespace, on the 0..1024 scale.  A
 * missing thread and a refusal by the kernel are not reported.  May sleep.
 */
void tavrik_task_boost(pid_t rpid, s32 boost_util);

/*
 * For the module's exit: every thread of the last list is unboosted, as a
 * request that leaves it out would unboost it, and the list is forgotten.
 * May sleep.
 */
void unboost_pipeline_tasks(void) TA_EXCL(g_boost_lock);

/* ---- the shell both commands share --------------------------------------- */

#ifdef __cplusplus
/*
 * One pipeline command: refuses a null address (-EINVAL), copies the
 * 72-byte record in (zeroed first; -EFAULT, nothing done), runs the
 * command's step on it under the command's mutex, and copies the record
 * back exactly as it came (-EFAULT, with the step left in force).
 *
 * Cmd supplies the mutex as Cmd::lock(), annotated with the lock it
 * returns, and the step as Cmd::runLocked(), annotated with the lock it
 * requires: the analysis then checks in every instantiation that the shell
 * takes the very lock the step needs.
 */
template <class Cmd> int pipeline_command(unsigned long arg)
{
	if (!arg)
		return -EINVAL;

	struct pipeline_info req;
	__builtin_memset(&req, 0, sizeof(req));
	if (plat_copy_from_user(&req, arg, sizeof(req)))
		return -EFAULT;

	{
		plat::MutexLock lock(Cmd::lock());
		Cmd::runLocked(req);
	}

	if (plat_copy_to_user(arg, &req, sizeof(req)))
		return -EFAULT;
	return 0;
}

/*
 * For the module's exit: under the command's mutex, the threads of the last
 * list lose what the command gave them, as a list that names none of them
 * would take it (Cmd::dropLocked()), and the list (Cmd::lastLocked()) is
 * forgotten.
 */
template <class Cmd> void pipeline_forget()
{
	struct pipeline_info none;
	__builtin_memset(&none, 0, sizeof(none));

	plat::MutexLock lock(Cmd::lock());
	Cmd::dropLocked(none);
	__builtin_memcpy(&Cmd::lastLocked(), &none, sizeof(none));
}
#endif

#endif /* TAVRIK_CONTROL_PIPELINE_H */
