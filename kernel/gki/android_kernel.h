/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in for what the Android common kernel 6.1 adds to mainline headers
 * that the GKI flavour uses, force-included (after the kernel's own
 * compiler_types.h) into the shim's C files of the GKI compile check only.
 *
 *  - struct task_struct ends its randomised part with the vendor data area
 *    (u64 android_vendor_data1[64], where sched-walt keeps its per-task
 *    record) and after it the OEM words (u64 android_oem_data1[], here the
 *    two words the module uses); the Android kernel puts them right before
 *    randomized_struct_fields_end, which in a mainline tree marks only
 *    task_struct's end.
 *  - the halted-CPU mask, beside the kernel's other CPU masks.
 *  - the kernel is configured with utilisation clamping (Debian's arm64
 *    kernel is not), so the clamp code the module runs there is the code
 *    checked: task_struct then carries its clamp requests.
 */
#ifndef TAVRIK_GKI_STANDIN_ANDROID_KERNEL_H
#define TAVRIK_GKI_STANDIN_ANDROID_KERNEL_H

#ifndef CONFIG_UCLAMP_TASK
#define CONFIG_UCLAMP_TASK 1
#define CONFIG_UCLAMP_BUCKETS_COUNT 5
#endif

#undef randomized_struct_fields_end
#define randomized_struct_fields_end                                             \
	u64 android_vendor_data1[64];                                            \
	u64 android_oem_data1[2];

struct cpumask;
extern struct cpumask __cpu_halt_mask;

#endif
