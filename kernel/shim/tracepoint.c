// SPDX-License-Identifier: GPL-2.0
/*
 * The scheduler's tracepoints on a mainline kernel, by name: they are not
 * exported to modules, so each is found among the kernel's tracepoints on
 * its first registration.  hooks.c puts the module's event sources on
 * them, walt.c the sched-walt stand-in's probes.
 */
#ifndef TAVRIK_GKI /* the GKI flavour has vendor hooks instead (gki.c) */
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/tracepoint.h>

#include "shim.h"

static void tavrik_match_tracepoint(struct tracepoint *tp, void *priv)
{
	struct tavrik_tracepoint *t = priv;

	if (!t->tp && !strcmp(tp->name, t->name))
		t->tp = tp;
}

int tavrik_tracepoint_register(struct tavrik_tracepoint *t, void *probe, void *data)
{
	int ret;

	if (t->probe)
		return -EBUSY;
	if (!t->tp)
		for_each_kernel_tracepoint(tavrik_match_tracepoint, t);
	if (!t->tp)
		return -ENOENT;
	ret = tracepoint_probe_register(t->tp, probe, data);
	if (ret)
		return ret;
	t->probe = probe;
	t->data = data;
	return 0;
}

void tavrik_tracepoint_unregister(struct tavrik_tracepoint *t)
{
	if (!t->probe)
		return;
	/* Fails only for a probe that is not in place (the kernel warns then). */
	(void)tracepoint_probe_unregister(t->tp, t->probe, t->data);
	t->probe = NULL;
	t->data = NULL;
}
#endif /* !TAVRIK_GKI */
