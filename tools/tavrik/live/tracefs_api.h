/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The part of libtracefs a live run uses, declared for C++: the library's
 * own header has inline functions that C++ does not compile.
 * tracefs_api_check.c includes both, so that a declaration here that
 * differs from the library's fails the build.
 */
#ifndef TAVRIK_TOOLS_LIVE_TRACEFS_API_H
#define TAVRIK_TOOLS_LIVE_TRACEFS_API_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles, used through pointers alone: an instance is a separate trace with its own
   buffers, a dynevent describes a probe, and a cpu reads one CPU's buffer. Session code first
   chooses the tracing directory, then creates an instance, enables events in it and reads pages
   per CPU. */
struct tracefs_instance;
struct tracefs_dynevent;
struct tracefs_cpu;

const char *tracefs_tracing_dir(void);
int tracefs_set_tracing_dir(char *tracing_dir);
/* The returned list ends with a null pointer and is released with tracefs_list_free(). */
char **tracefs_instances(const char *regex);
void tracefs_list_free(char **list);
struct tracefs_instance *tracefs_instance_create(const char *name);
struct tracefs_instance *tracefs_instance_alloc(const char *tracing_dir, const char *name);
/* Removes the instance from the kernel but leaves the handle, which tracefs_instance_free()
   releases. */
int tracefs_instance_destroy(struct tracefs_instance *instance);
void tracefs_instance_free(struct tracefs_instance *instance);
int tracefs_trace_on(struct tracefs_instance *instance);
int tracefs_trace_off(struct tracefs_instance *instance);
int tracefs_instance_file_write(struct tracefs_instance *instance, const char *file, const char *str);
/* The caller frees the returned text with free(); its length goes to psize. */
char *tracefs_instance_file_read(struct tracefs_instance *instance, const char *file, int *psize);
int tracefs_instance_set_buffer_size(struct tracefs_instance *instance, size_t size, int cpu);
int tracefs_event_enable(struct tracefs_instance *instance, const char *system, const char *event);

/* TRACEFS_DYNEVENT_UPROBE */
enum { TAVRIK_TRACEFS_DYNEVENT_UPROBE = 1 << 2 };
/* The array ends with a null pointer; tracefs_dynevent_list_free() releases it with its entries. */
struct tracefs_dynevent **tracefs_dynevent_get_all(unsigned int types, const char *system);
void tracefs_dynevent_list_free(struct tracefs_dynevent **events);
int tracefs_dynevent_create(struct tracefs_dynevent *devent);
int tracefs_dynevent_destroy(struct tracefs_dynevent *devent, bool force);
void tracefs_dynevent_free(struct tracefs_dynevent *devent);
unsigned int tracefs_dynevent_info(struct tracefs_dynevent *dynevent, char **system, char **event,
				   char **prefix, char **addr, char **format);
struct tracefs_dynevent *tracefs_uprobe_alloc(const char *system, const char *event, const char *file,
					      unsigned long long offset, const char *fetchargs);

struct tracefs_cpu *tracefs_cpu_open(struct tracefs_instance *instance, int cpu, bool nonblock);
void tracefs_cpu_close(struct tracefs_cpu *tcpu);
int tracefs_cpu_read_size(struct tracefs_cpu *tcpu);
/* Returns the number of bytes read; session code takes zero or less as nothing to read now. */
int tracefs_cpu_read(struct tracefs_cpu *tcpu, void *buffer, bool nonblock);

#ifdef __cplusplus
}
#endif

#endif
