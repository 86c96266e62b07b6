// SPDX-License-Identifier: GPL-2.0
//
// The module's exit under load: rounds of loading and unloading while a
// game of threads and a daemon keep going, and a forced unload.
#include "unload.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>

#include "check.h"
#include "game.h"
#include "storm.h"
#include "tavrik/client.h"

namespace conformance {

namespace {

using tavrik::Client;

// finit_module(2) of the file: 0 or -errno.
int load_module(const char *ko)
{
	const int fd = open(ko, O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return -errno;
	const int ret = syscall(SYS_finit_module, fd, "", 0) == 0 ? 0 : -errno;
	close(fd);
	return ret;
}

// delete_module(2) as rmmod calls it (O_NONBLOCK), with O_TRUNC for -f.
int unload_module(bool force)
{
	return syscall(SYS_delete_module, "tavrik", O_NONBLOCK | (force ? O_TRUNC : 0)) == 0 ? 0 : -errno;
}

bool module_present()
{
	return access("/sys/module/tavrik", F_OK) == 0;
}

// What an unloaded module leaves: nothing at all of its own.
bool module_gone()
{
	return !module_present() && access(PERF_CTRL_DEVICE_PATH, F_OK) != 0 &&
	       access("/sys/kernel/debug/tavrik", F_OK) != 0;
}

uint32_t util_min(pid_t tid)
{
	SchedAttr a;
	return sched_getattr(tid, &a) ? a.sched_util_min : 9999;
}

// The kernel's task_struct objects in use (/proc/slabinfo), or -1.  The
// cache's per-CPU slabs are flushed first: their free objects count as in
// use until then.
long task_structs()
{
	write_file("/sys/kernel/slab/task_struct/shrink", "1");
	std::istringstream in(read_file("/proc/slabinfo"));
	std::string name, line;
	long active;
	while (std::getline(in, line)) {
		std::istringstream ls(line);
		if (ls >> name >> active && name == "task_struct")
			return active;
	}
	return -1;
}

// Answers a command may give while threads of the game are born and exit
// and the daemon re-initialises tracking: a thread or the tracked process
// gone (-ESRCH, -ENOENT, -ENODEV), tracking busy (-EBUSY); INIT_RENDER_PID
// also finds the render thread exiting (-EINVAL) or no atomic memory.
bool race_answer(int ret, bool init)
{
	return ret == 0 || ret == -ENOENT || ret == -ENODEV || ret == -ESRCH || ret == -EBUSY ||
	       (init && (ret == -EINVAL || ret == -ENOMEM));
}

// A daemon that keeps opening the device, issuing a burst of commands on
// the storm and closing the device again, whether the module is loaded or
// not (the open fails then).  The boost and the placement of two of the
// storm's threads stay when it closes: taking them back is the exit's job.
struct Daemon {
	pid_t game, a, b;
	std::atomic<bool> stop{false};
	std::atomic<long> bursts{0};
	long opens_refused = 0, unexpected = 0;
	int last_cmd = -1, last_err = 0;

	void burst(Client &c)
	{
		const tavrik::PipelineRequest two{2, 50, {{a, 0}, {b, 0}}};
		const int answers[] = {
			c.init_render_pid(game, true),
			c.get_render_rt(game).error(),
			c.get_render_ht(game).error(),
			c.get_frame_info().error(),
			c.get_sched_stat(a).error(),
			c.get_task_yield_time(b).error(),
			c.select_pipeline_cpu(two),
			c.pipeline_task_boost(two),
			c.get_gpu_data().error(),
		};
		for (int i = 0; i < (int)(sizeof(answers) / sizeof(answers[0])); i++)
			if (!race_answer(answers[i], i == 0)) {
				unexpected++;
				last_cmd = i;
				last_err = answers[i];
			}
	}

	void run()
	{
		while (!stop.load()) {
			auto t = tavrik::FdTransport::open();
			if (t.ok()) {
				auto dev = t.take();
				Client c(*dev);
				burst(c);
				bursts.fetch_add(1);
			} else if (t.error() == -ENOENT || t.error() == -ENODEV || t.error() == -ENXIO) {
				opens_refused++; // no module, or one on its way out
			} else {
				unexpected++;
				last_cmd = -1;
				last_err = t.error();
			}
			usleep(5000);
		}
	}
};

} // namespace

int unload_main(long rounds, const char *ko)
{
	group("unloading: rounds of insmod, a daemon's commands and rmmod, under a storm of threads");
	if (module_present())
		check(unload_module(false) == 0, "the module that /init loaded unloads");
	const bool uclamp = kernel_has_uclamp();
	const long tasks_before = task_structs();
	const int64_t start = mono_ns();
	long loads = 0, unloads = 0, refused = 0, bursts = 0, boosted = 0, unboosted = 0, clean = 0;
	int64_t load_ns = 0, unload_ns = 0; // in insmod, in the rmmod that went through
	{
		// Its threads rest 1 ms after each wake-up and birth: hooks
		// still run thousands of times a second, but the CPUs go idle
		// now and then, which the grace periods and the CPU
		// synchronisations of every load and unload wait for (never
		// idle, the emulated CPUs take turns in whole time slices: 4 s
		// an insmod on arm64 instead of 0.5).
		Storm storm(1000);
		storm.start();
		Daemon d{storm.pid, storm.worker(0), storm.worker(1)};
		std::thread daemon([&d] { d.run(); });
		for (long round = 0; round < rounds; round++) {
			int64_t t0 = mono_ns();
			if (load_module(ko) != 0)
				break;
			load_ns += mono_ns() - t0;
			loads++;
			// The daemon's burst, with its boost, before the unload.
			const long before = d.bursts.load();
			const int64_t until = mono_ns() + 30000000000LL;
			while (d.bursts.load() == before && mono_ns() < until)
				usleep(1000);
			bursts += d.bursts.load() > before;
			boosted += !uclamp || util_min(d.a) == 512;
			// Refused while the daemon holds the device open.
			int ret;
			const int64_t deadline = mono_ns() + 60000000000LL;
			for (;;) {
				t0 = mono_ns();
				ret = unload_module(false);
				if (ret != -EWOULDBLOCK || mono_ns() > deadline)
					break;
				refused++;
				usleep(1000);
			}
			if (ret != 0)
				break;
			unload_ns += mono_ns() - t0;
			unloads++;
			clean += module_gone();
			unboosted += !uclamp || (util_min(d.a) == 0 && util_min(d.b) == 0);
		}
		d.stop.store(true);
		daemon.join();
		check(loads == rounds && unloads == rounds, "%ld rounds: %ld loads, %ld unloads (%ld times refused while the daemon held the device open)",
		      rounds, loads, unloads, refused);
		check(bursts == loads, "the daemon's commands ran in every load (%ld of %ld)", bursts, loads);
		check(d.unexpected == 0, "every answer was one a race can give (%ld were not; last: command %d, %d)",
		      d.unexpected, d.last_cmd, d.last_err);
		check(clean == unloads, "after every unload the device, the module and its debugfs files were gone (%ld of %ld)",
		      clean, unloads);
		if (uclamp)
			check(boosted == loads && unboosted == unloads,
			      "the daemon's boost held before every unload (%ld of %ld) and was undone by it (%ld of %ld)", boosted,
			      loads, unboosted, unloads);
	}
	// The tracked threads have exited; a reference the module kept would
	// keep their task_structs (freed after a grace period) for good.  Not
	// with KASAN, though, whose quarantine keeps freed objects in use.
	if (kernel_log().find("KernelAddressSanitizer initialized") != std::string::npos) {
		std::printf("# task_structs not counted: KASAN's quarantine holds freed ones\n");
	} else {
		long tasks_after = task_structs();
		for (int i = 0; i < 100 && tasks_after > tasks_before + 8; i++) {
			usleep(100000);
			tasks_after = task_structs();
		}
		check(tasks_before > 0 && tasks_after <= tasks_before + 8,
		      "task_structs in use: %ld before the storm, %ld after it", tasks_before, tasks_after);
	}
	std::printf("unload: %ld rounds in %.1f s (insmod %.0f ms, rmmod %.0f ms on average)\n", rounds,
		    (mono_ns() - start) / 1e9, loads ? load_ns / 1e6 / loads : 0.0, unloads ? unload_ns / 1e6 / unloads : 0.0);
	std::printf("unload: %d passed, %d failed\n", g_tally.passed, g_tally.failed);
	return g_tally.failed ? 1 : 0;
}

int force_unload_main(const char *ko)
{
	group("unloading by force (rmmod -f) while a daemon holds the device open");
	if (!module_present())
		check(load_module(ko) == 0, "tavrik.ko loads");
	// A thread of this process for the daemon to boost.
	std::atomic<pid_t> target{0};
	int32_t quit = 0;
	std::thread sleeper([&] {
		target.store((pid_t)syscall(SYS_gettid));
		while (!__atomic_load_n(&quit, __ATOMIC_ACQUIRE))
			futex_wait(&quit, 0, 100000000);
	});
	while (!target.load())
		usleep(1000);
	const bool uclamp = kernel_has_uclamp();

	std::atomic<bool> boosted{false}, stop{false};
	std::atomic<int> first_error{0};
	std::thread daemon([&] {
		auto t = tavrik::FdTransport::open();
		if (!t.ok()) {
			first_error.store(t.error());
			boosted.store(true);
			return;
		}
		auto dev = t.take();
		Client c(*dev);
		first_error.store(c.pipeline_task_boost(tavrik::PipelineRequest{0, 50, {{target.load(), 0}}}));
		boosted.store(true);
		// Commands until one fails; the device stays open a little
		// longer, for the exit to wait.
		const int64_t deadline = mono_ns() + 120000000000LL;
		while (!stop.load() && !first_error.load() && mono_ns() < deadline) {
			first_error.store(c.get_gpu_data().error());
			usleep(1000);
		}
		if (!stop.load())
			usleep(500000);
	});
	while (!boosted.load())
		usleep(1000);
	check(first_error.load() == 0, "the daemon boosted a thread (%d)", first_error.load());

	const int ret = unload_module(true);
	if (ret == -EWOULDBLOCK) {
		std::printf("force-unload: this kernel does not force unloads\n");
		check(module_present() && first_error.load() == 0, "refused: the module stays and serves (%d)", first_error.load());
		stop.store(true);
		daemon.join();
		check(unload_module(false) == 0, "it unloads once the daemon has closed the device");
	} else {
		std::printf("force-unload: forced\n");
		daemon.join();
		check(ret == 0, "rmmod -f returns once the daemon has closed the device (%d)", ret);
		check(first_error.load() == -ENXIO, "the daemon's commands answered ENXIO once the exit began (%d)",
		      first_error.load());
		check(module_gone(), "the device, the module and its debugfs files are gone");
		check(kernel_log().find("tavrik: forced unload: waiting for 1 open files to be closed") != std::string::npos,
		      "the exit waited for the daemon's file");
	}
	if (uclamp)
		check(util_min(target.load()) == 0, "the daemon's boost was undone (util_min %u)", util_min(target.load()));
	__atomic_store_n(&quit, 1, __ATOMIC_RELEASE);
	futex_wake(&quit);
	sleeper.join();

	// As after an upgrade of the module.
	bool again = load_module(ko) == 0;
	{
		auto t = tavrik::FdTransport::open();
		again = again && t.ok();
		if (t.ok()) {
			auto dev = t.take();
			Client c(*dev);
			again = again && c.get_gpu_data().ok();
		}
	}
	check(again && unload_module(false) == 0, "afterwards the module loads, answers and unloads again");
	std::printf("force-unload: %d passed, %d failed\n", g_tally.passed, g_tally.failed);
	return g_tally.failed ? 1 : 0;
}

} // namespace conformance
