// SPDX-License-Identifier: GPL-2.0
//
// The kernel side of a live run: a private tracefs instance
// (instances/tavrik-PID, its own ring buffers, the "mono" clock) with the
// scheduler events and the frame-marker uprobe (group tavrik_PID, event
// "swap") enabled in it alone, read CPU by CPU through libtracefs.  Nothing
// of the top-level trace or of other instances is touched, so the user's
// own tracing goes on.
//
// Everything it adds is removed by close() (and the destructor): on a
// normal end, on Ctrl-C and SIGTERM (the caller stops its loop and returns
// through here).  What a run that was killed left behind is removed by the
// next run's clean_stale(): instances and uprobe groups named after a
// process that is no longer a live tavrik.
#ifndef TAVRIK_TOOLS_LIVE_SESSION_H
#define TAVRIK_TOOLS_LIVE_SESSION_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrik/live/decode.h"
#include "tools/tavrik/trace/event.h"

struct tracefs_instance;
struct tracefs_dynevent;
struct tracefs_cpu;
struct tep_handle;

namespace tavrik::live {

struct Marker {
	std::string file;    // the ELF file (absolute)
	uint64_t offset = 0; // the function's file offset
	std::string symbol;  // for messages
};

// LIB:SYMBOL to a file and offset.  LIB is a path, or a library's name:
// the file the game has mapped by that name, else the system's library
// directories.
bool resolve_marker(const std::string &spec, pid_t game, Marker &m, std::string &err);

struct Overruns {
	uint64_t overrun = 0, commit_overrun = 0, dropped = 0;
	uint64_t total() const { return overrun + commit_overrun + dropped; }
};

class TraceSession {
public:
	TraceSession() = default;
	~TraceSession();
	TraceSession(const TraceSession &) = delete;
	TraceSession &operator=(const TraceSession &) = delete;

	// Whether tracefs and (with a marker) uprobes can be used here; the
	// reason when not.  The tracefs is the one at /sys/kernel/tracing
	// (mounted there when it is not), whatever else is mounted; call this
	// first.
	static bool available(bool uprobes, std::string &why);
	// Removes what killed runs left behind; says what in `removed`.
	static void clean_stale(std::vector<std::string> &removed);

	// Sets up the instance (ring buffer of buffer_kb per CPU), the
	// uprobe (when `marker` is given) and the events, tracing still off.
	bool open(size_t buffer_kb, const Marker *marker, std::string &err);
	void start();
	void stop();
	// Reads what every CPU holds now (at most max_pages per CPU) and
	// decodes it: each CPU's events are appended to per_cpu[cpu];
	// drained[cpu] tells whether the CPU had no more (else more of its
	// events wait in the kernel).  The pages read.
	size_t read(Decoder &d, std::vector<std::vector<trace::Event>> &per_cpu, std::vector<bool> &drained,
		    size_t max_pages);
	Overruns overruns() const;
	void close();

	int cpus() const { return static_cast<int>(cpus_.size()); }
	tep_handle *tep() const { return tep_; }
	const std::string &marker_system() const { return marker_system_; }
	const std::string &instance_name() const { return name_; }

private:
	std::string name_, marker_system_;
	tracefs_instance *inst_ = nullptr;
	tracefs_dynevent *uprobe_ = nullptr;
	tep_handle *tep_ = nullptr;
	struct Cpu {
		tracefs_cpu *tcpu = nullptr;
		std::unique_ptr<unsigned char[]> buf;
		size_t size = 0;
	};
	std::vector<Cpu> cpus_;
};

} // namespace tavrik::live

#endif // TAVRIK_TOOLS_LIVE_SESSION_H
