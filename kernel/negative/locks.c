// SPDX-License-Identifier: GPL-2.0
/* The module's own lock code, built into the negative control as it is. */
#include "../shim/locks.c"
