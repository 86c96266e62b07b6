// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/live/session.h"

#include "tools/tavrik/live/tracefs_api.h"

#include <event-parse.h>
#include <signal.h>
#include <linux/magic.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "tools/recorder/elf_offset.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/input.h"
#include "tools/tavrik/io/parse.h"

namespace tavrik::live {

namespace {

// "tavrik-1234" / "tavrik_1234": the run's pid, 0 when not such a name.
pid_t owner_of(const char *name, const char *prefix)
{
	// With the prefix "tavrik-", the name "tavrik-1234" leaves "1234" to parse; a name that ends
	// right after the prefix is refused. Callers take 0 as "not a run's leftover" and leave the
	// object alone.
	size_t n = std::strlen(prefix);
	if (std::strncmp(name, prefix, n) != 0 || !name[n])
		return 0;
	pid_t v;
	return trace::parse_pid(name + n, v) ? v : 0;
}

// A run that is still going: the process exists, is not this one, and is
// a tavrik.
bool run_alive(pid_t pid)
{
	// Anything already named after this pid was left by an earlier process with the same id, so it
	// counts as stale. This holds only while clean_stale() is called before open(), as run_live()
	// does.
	if (pid == getpid())
		return false;
	std::string comm;
	// A pid can be reused by another program, so its existence alone does not prove that the run
	// goes on.
	return proc_comm("/proc/" + std::to_string(pid), comm) && comm == "tavrik";
}

// The tracefs a run uses: the one at /sys/kernel/tracing, mounted there
// when it is not.  Left to itself libtracefs takes the first tracefs that
// /proc/mounts lists, which may be a chroot's or a container's mount; it
// is told this one before anything asks it for a path.
constexpr char kTracingDir[] = "/sys/kernel/tracing";

bool is_tracefs(const char *dir)
{
	struct statfs fs;
	// The type is compared because the directory can exist with no tracefs mounted on it.
	return statfs(dir, &fs) == 0 && fs.f_type == TRACEFS_MAGIC;
}

bool use_tracefs(std::string &why)
{
	if (!is_tracefs(kTracingDir) && mount("nodev", kTracingDir, "tracefs", 0, nullptr) != 0) {
		why = std::string("tracefs is not mounted on ") + kTracingDir + " and cannot be: " + std::strerror(errno);
		return false;
	}
	// The library's setter takes a non-const char *, so it gets a writable array instead of
	// kTracingDir.
	static char dir[] = "/sys/kernel/tracing";
	// Checked again because the mount above may just have been made.
	if (!is_tracefs(kTracingDir) || tracefs_set_tracing_dir(dir) != 0) {
		why = std::string("cannot use the tracefs on ") + kTracingDir;
		return false;
	}
	return true;
}

std::string tracing_dir() { return kTracingDir; }

bool read_format(tep_handle *tep, const std::string &dir, const char *sys, const char *name)
{
	// A format is a few KiB; a larger one is not a format.
	constexpr size_t kMaxFormat = size_t(1) << 16;
	std::string buf;
	// A text that fills the whole limit (65536 bytes) may be cut short, so it is refused like an
	// empty one.
	if (!io::read_bounded(dir + "/events/" + sys + "/" + name + "/format", buf, kMaxFormat) || buf.empty() ||
	    buf.size() == kMaxFormat)
		return false;
	return tep_parse_event(tep, buf.data(), buf.size(), sys) == 0;
}

} // namespace

bool TraceSession::available(bool uprobes, std::string &why)
{
	// Tested before use_tracefs(), which may mount a filesystem.
	if (geteuid() != 0) {
		why = "not root: a live run sets up kernel tracing";
		return false;
	}
	if (!use_tracefs(why))
		return false;
	const std::string dir = tracing_dir();
	struct stat st;
	if (stat((dir + "/instances").c_str(), &st) != 0) {
		why = "the tracefs on " + dir + " has no instances";
		return false;
	}
	if (stat((dir + "/events/sched/sched_switch").c_str(), &st) != 0) {
		why = "tracefs has no scheduler events";
		return false;
	}
	if (uprobes && stat((dir + "/uprobe_events").c_str(), &st) != 0) {
		why = "the kernel has no uprobes (uprobe_events): use --frame-period";
		return false;
	}
	return true;
}

void TraceSession::clean_stale(std::vector<std::string> &removed)
{
	// Instances go before uprobes: the kernel refuses to remove a probe event that is still
	// enabled, and removing the instance disables it there.
	if (char **names = tracefs_instances("^tavrik-[0-9][0-9]*$")) {
		for (char **n = names; *n; n++) {
			pid_t pid = owner_of(*n, "tavrik-");
			if (!pid || run_alive(pid))
				continue;
			// This takes a handle on the existing instance. Destroying removes the instance from
			// the kernel and freeing releases the handle, so the free is needed even when the
			// destroy fails.
			if (tracefs_instance *i = tracefs_instance_alloc(nullptr, *n)) {
				if (tracefs_instance_destroy(i) == 0)
					removed.push_back(std::string("instance ") + *n);
				tracefs_instance_free(i);
			}
		}
		tracefs_list_free(names);
	}
	if (tracefs_dynevent **all = tracefs_dynevent_get_all(TAVRIK_TRACEFS_DYNEVENT_UPROBE, nullptr)) {
		for (tracefs_dynevent **d = all; *d; d++) {
			char *sys = nullptr, *ev = nullptr;
			// The library allocates both strings, which are freed below; they start as null so
			// that freeing them is harmless if they are not filled in.
			tracefs_dynevent_info(*d, &sys, &ev, nullptr, nullptr, nullptr);
			pid_t pid = sys ? owner_of(sys, "tavrik_") : 0;
			// Without force, a probe that is still enabled somewhere stays in place and is not
			// reported as removed.
			if (pid && !run_alive(pid) && tracefs_dynevent_destroy(*d, false) == 0)
				removed.push_back(std::string("uprobe ") + sys + "/" + (ev ? ev : "?"));
			free(sys);
			free(ev);
		}
		tracefs_dynevent_list_free(all);
	}
}

TraceSession::~TraceSession() { close(); }

bool TraceSession::open(size_t buffer_kb, const Marker *marker, std::string &err)
{
	const std::string dir = tracing_dir();
	name_ = "tavrik-" + std::to_string(getpid());
	// From here on a failure returns with the members holding what was set up so far; close(), at
	// the latest from the destructor, undoes it.
	inst_ = tracefs_instance_create(name_.c_str());
	if (!inst_) {
		err = "cannot create the tracefs instance " + name_ + ": " + std::strerror(errno);
		return false;
	}
	// A new instance traces at once: off until everything is set.
	tracefs_trace_off(inst_);
	// Event times must be on the scale of CLOCK_MONOTONIC: run_live() compares them with its own
	// clock readings for the start and the watermark.
	if (tracefs_instance_file_write(inst_, "trace_clock", "mono") < 0) {
		err = "cannot set the instance's clock to mono";
		return false;
	}
	// When a buffer is full the oldest events give way to new ones; the kernel counts them and
	// overruns() reads the count.
	tracefs_instance_file_write(inst_, "options/overwrite", "1");
	// CPU -1 means all CPUs, each getting the full buffer_kb.
	if (tracefs_instance_set_buffer_size(inst_, buffer_kb, -1) < 0) {
		err = "cannot size the instance's ring buffers (" + std::to_string(buffer_kb) + " KiB per CPU)";
		return false;
	}
	if (marker) {
		marker_system_ = "tavrik_" + std::to_string(getpid());
		// Allocation only describes the probe; tracefs_dynevent_create() registers it with the
		// kernel.
		uprobe_ = tracefs_uprobe_alloc(marker_system_.c_str(), "swap", marker->file.c_str(), marker->offset, nullptr);
		if (!uprobe_ || tracefs_dynevent_create(uprobe_) != 0) {
			err = "cannot add a uprobe at " + marker->file + ":" + marker->symbol + ": " + std::strerror(errno);
			if (uprobe_)
				tracefs_dynevent_free(uprobe_);
			// Reset so that close() does not destroy a probe the kernel did not accept, or free it
			// twice.
			uprobe_ = nullptr;
			return false;
		}
	}
	tep_ = tep_alloc();
	// This comes after the uprobe is registered, since an event's format file exists only from
	// then on.
	for (const LiveEvent &e : live_events(marker_system_)) {
		if (!e.sys[0])
			continue;
		// The format is parsed before the event is enabled, so no event is switched on here that
		// tep_ has no description of. An optional event that fails either step is passed over.
		if (!read_format(tep_, dir, e.sys, e.name) || tracefs_event_enable(inst_, e.sys, e.name) != 0) {
			if (e.required) {
				err = std::string("cannot enable the event ") + e.sys + "/" + e.name + " in " + name_;
				return false;
			}
		}
	}
	for (int cpu = 0; cpu < trace::kMaxCpus; cpu++) {
		struct stat st;
		if (stat((dir + "/instances/" + name_ + "/per_cpu/cpu" + std::to_string(cpu)).c_str(), &st) != 0)
			break;
		Cpu c;
		c.tcpu = tracefs_cpu_open(inst_, cpu, true);
		if (c.tcpu) {
			int sz = tracefs_cpu_read_size(c.tcpu);
			// A size that is not positive or is above 1 MiB is replaced by 4096 bytes.
			c.size = sz > 0 && sz <= (1 << 20) ? static_cast<size_t>(sz) : 4096;
			// Slack beyond the page: kbuffer reads a record's header
			// before it can tell the record is past the end.
			c.buf.reset(new unsigned char[c.size + 64]());
		}
		// A CPU whose reader could not be opened is still added, with a null tcpu, so that the
		// index in cpus_ stays the CPU number.
		cpus_.push_back(std::move(c));
	}
	if (cpus_.empty()) {
		err = "the instance has no per-CPU buffers";
		return false;
	}
	return true;
}

void TraceSession::start()
{
	if (inst_)
		tracefs_trace_on(inst_);
}

void TraceSession::stop()
{
	if (inst_)
		tracefs_trace_off(inst_);
}

size_t TraceSession::read(Decoder &d, std::vector<std::vector<trace::Event>> &per_cpu, std::vector<bool> &drained,
			  size_t max_pages)
{
	size_t pages = 0;
	// The vectors are resized but not emptied: events are appended, and the caller clears them
	// once handed on, as run_live() does.
	per_cpu.resize(cpus_.size());
	// A CPU without a reader stays marked as drained, since nothing can come from it.
	drained.assign(cpus_.size(), true);
	for (size_t cpu = 0; cpu < cpus_.size(); cpu++) {
		Cpu &c = cpus_[cpu];
		if (!c.tcpu)
			continue;
		drained[cpu] = false;
		// The limit keeps one busy CPU from holding up the others: with 256 pages of 4096 bytes,
		// at most 1 MiB is taken per CPU and call. If a CPU held exactly 256 pages, it stays
		// undrained until the next call finds it empty.
		for (size_t k = 0; k < max_pages; k++) {
			int n = tracefs_cpu_read(c.tcpu, c.buf.get(), true);
			if (n <= 0) {
				drained[cpu] = true;
				break;
			}
			std::memset(c.buf.get() + c.size, 0, 64);
			d.page(static_cast<int>(cpu), c.buf.get(), std::min(static_cast<size_t>(n), c.size), per_cpu[cpu]);
			pages++;
		}
	}
	return pages;
}

Overruns TraceSession::overruns() const
{
	Overruns o;
	for (size_t cpu = 0; inst_ && cpu < cpus_.size(); cpu++) {
		int size = 0;
		char *s = tracefs_instance_file_read(inst_, ("per_cpu/cpu" + std::to_string(cpu) + "/stats").c_str(), &size);
		if (!s)
			continue;
		std::string_view v(s, size > 0 ? static_cast<size_t>(size) : 0);
		// The key must start a line, so that "overrun: " is not taken from "commit overrun: ".
		// Only the first match is tried, which works because the kernel prints the plain count
		// first. From "overrun: 7" the text up to the newline, "7", is parsed; a missing or
		// unreadable count gives 0.
		auto num = [&](std::string_view key) -> uint64_t {
			size_t at = v.find(key);
			if (at == std::string_view::npos || (at > 0 && v[at - 1] != '\n'))
				return 0;
			size_t from = at + key.size();
			uint64_t x;
			return io::parse_uint(v.substr(from, v.find('\n', from) - from), x) ? x : 0;
		};
		o.overrun += num("overrun: ");
		o.commit_overrun += num("commit overrun: ");
		o.dropped += num("dropped events: ");
		free(s);
	}
	return o;
}

void TraceSession::close()
{
	// The readers are closed first because the kernel will not remove an instance whose buffer
	// files are open. The uprobe follows the instance, which had it enabled. Each handle is reset,
	// so a second call does nothing.
	for (Cpu &c : cpus_)
		if (c.tcpu)
			tracefs_cpu_close(c.tcpu);
	cpus_.clear();
	if (inst_) {
		tracefs_trace_off(inst_);
		tracefs_instance_destroy(inst_); // its events go with it
		tracefs_instance_free(inst_);
		inst_ = nullptr;
	}
	if (uprobe_) {
		tracefs_dynevent_destroy(uprobe_, false);
		tracefs_dynevent_free(uprobe_);
		uprobe_ = nullptr;
	}
	if (tep_) {
		// The handle given out by tep() is invalid from here on, so all pages must be decoded
		// before close().
		tep_free(tep_);
		tep_ = nullptr;
	}
}

namespace {

std::string realpath_of(const std::string &p)
{
	char buf[PATH_MAX];
	return ::realpath(p.c_str(), buf) ? std::string(buf) : std::string();
}

} // namespace

bool resolve_marker(const std::string &spec, pid_t game, Marker &m, std::string &err)
{
	// Splitting at the last colon lets the path contain some: "/opt/a:b/libx.so:swap" gives
	// "/opt/a:b/libx.so" and "swap".
	size_t colon = spec.rfind(':');
	if (colon == std::string::npos || colon == 0 || colon + 1 == spec.size()) {
		err = "--frame-event: '" + io::for_terminal(spec) + "' is not LIB:SYMBOL";
		return false;
	}
	std::string lib = spec.substr(0, colon);
	m.symbol = spec.substr(colon + 1);
	std::string path;
	if (lib.find('/') != std::string::npos) {
		path = realpath_of(lib);
	} else {
		std::string maps;
		// The result is not checked: with no text the loop finds nothing and the system
		// directories are tried.
		io::read_bounded("/proc/" + std::to_string(game) + "/maps", maps, size_t(1) << 22);
		for (size_t pos = 0; path.empty() && pos < maps.size();) {
			size_t nl = maps.find('\n', pos);
			std::string line = maps.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
			pos = nl == std::string::npos ? maps.size() : nl + 1;
			// The columns before the path (addresses, permissions, offset, device, inode) hold no
			// slash, so the first one starts the path. Anonymous mappings have none and are
			// skipped.
			size_t slash = line.find('/');
			if (slash == std::string::npos)
				continue;
			std::string file = line.substr(slash);
			std::string base = file.substr(file.rfind('/') + 1);
			// "libGLX.so.0" also matches "libGLX.so.0.0.0"; the added dot keeps "libGLX.so.01"
			// out. If the file cannot be resolved, path stays empty and the search goes on.
			if (base == lib || base.starts_with(lib + "."))
				path = realpath_of(file);
		}
#if defined(__x86_64__)
		const char *arch = "x86_64-linux-gnu";
#elif defined(__aarch64__)
		const char *arch = "aarch64-linux-gnu";
#else
		const char *arch = "";
#endif
		for (std::string dir : {std::string("/usr/lib/") + arch, std::string("/lib/") + arch, std::string("/usr/lib64"),
					std::string("/usr/lib"), std::string("/lib")})
			if (path.empty() && access((dir + "/" + lib).c_str(), R_OK) == 0)
				path = realpath_of(dir + "/" + lib);
	}
	if (path.empty()) {
		err = "--frame-event: no file for '" + io::for_terminal(lib) + "'";
		return false;
	}
	// The offset is taken from the very file that goes into the marker, as the two are only valid
	// together.
	recorder::ElfLookup r = recorder::elf_symbol_offset_in_file(path, m.symbol);
	if (!r.ok) {
		err = "--frame-event: " + r.error;
		return false;
	}
	m.file = path;
	m.offset = r.offset;
	return true;
}

} // namespace tavrik::live
