// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/live/proc.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/io/parse.h"
#include "tools/tavrik/trace/text/writer.h"

namespace tavrik::live {

using io::read_bounded;
using trace::Comm;

// A comm is 15 bytes and a newline; nothing read means the task was gone
// by the time it was read.
bool proc_comm(const std::string &task_dir, std::string &name)
{
	if (!read_bounded(task_dir + "/comm", name, 64) || name.empty())
		return false;
	if (name.back() == '\n')
		name.pop_back();
	return true;
}

bool proc_task(pid_t tid, pid_t &tgid, Comm &name)
{
	// /proc/TID/status: "Name:\t...\n" first, "Tgid:\tN\n" a few lines on.
	std::string buf;
	const std::string dir = "/proc/" + std::to_string(tid);
	if (tid <= 0 || !read_bounded(dir + "/status", buf, 1024))
		return false;
	std::string_view s(buf);
	size_t t = s.find("\nTgid:\t"), nm = s.find("Name:\t");
	if (t == std::string_view::npos || nm != 0)
		return false;
	// The name line escapes what it cannot print; comm is the raw name.
	std::string comm;
	// When comm cannot be read, name stays as the caller had it and the call can still succeed.
	if (proc_comm(dir, comm))
		name = trace::text_safe(Comm(comm));
	size_t at = t + 7;
	pid_t v;
	if (!trace::parse_pid(s.substr(at, s.find('\n', at) - at), v) || v == 0)
		return false;
	tgid = v;
	return true;
}

const Tasks::Known &Tasks::of(pid_t pid)
{
	if (pid <= 0)
		return none_;
	auto it = known_.find(pid);
	if (it != known_.end())
		return it->second;
	Known k;
	pid_t tgid;
	Comm name;
	lookups++;
	// A failed lookup is kept too, with Known's defaults, so the next of() that finds this entry
	// does not ask again.
	if (lookup && lookup(pid, tgid, name)) {
		k.tgid = tgid;
		k.name = name;
	}
	return known_.emplace(pid, k).first->second;
}

void Tasks::set(pid_t pid, pid_t tgid, const Comm &name)
{
	if (pid > 0)
		known_[pid] = Known{tgid, name};
}

void Tasks::named(pid_t pid, const Comm &name)
{
	if (pid <= 0 || name.empty())
		return;
	// A task not yet known is not entered: with a name alone, of() would find it and not look up
	// its tgid.
	auto it = known_.find(pid);
	if (it != known_.end())
		it->second.name = name;
}

void Tasks::created(pid_t child, pid_t creator, uint64_t clone_flags, const Comm &name)
{
	if (child <= 0)
		return;
	pid_t tgid = child;
	// A thread takes its creator's tgid: one made by thread 1201 of process 1200 gets 1200. A new
	// process gets its own id.
	if (clone_flags & trace::kCloneThread)
		tgid = of(creator).tgid;
	known_[child] = Known{tgid, name};
}

double game_cpu_s(pid_t pid)
{
	std::string s;
	if (!read_bounded("/proc/" + std::to_string(pid) + "/stat", s, 4096))
		return 0;
	// The name may itself hold blanks and ')', so the fields are counted from the last ')'.
	size_t close = s.rfind(')');
	if (close == std::string::npos)
		return 0;
	// Fields after the name, one blank apart: state is field 3; utime 14,
	// stime 15.
	std::string_view rest = std::string_view(s).substr(close + 1);
	double ticks = 0;
	// rest starts with a blank, so the first piece is empty and counts as field 2; in " S 1" the
	// "S" is then field 3.
	for (size_t pos = 0, field = 2; field <= 15; field++) {
		size_t blank = rest.find(' ', pos);
		uint64_t v;
		if ((field == 14 || field == 15) && io::parse_uint(rest.substr(pos, blank - pos), v))
			ticks += static_cast<double>(v);
		if (blank == std::string_view::npos)
			break;
		pos = blank + 1;
	}
	return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// EPERM means that the process is there but may not be signalled. pid has to be positive, as
// kill() takes 0 and less for groups of processes.
bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

pid_t find_process(const std::string &comm, size_t &matches)
{
	matches = 0;
	pid_t found = 0;
	DIR *d = opendir("/proc");
	if (!d)
		return 0;
	// The comm files hold a name cut to the kernel's length, so a longer one has to be cut to
	// match.
	const std::string want = comm.substr(0, Comm::kMax);
	while (dirent *e = readdir(d)) {
		pid_t pid;
		if (!trace::parse_pid(e->d_name, pid) || pid == 0 || pid == getpid())
			continue;
		std::string c;
		if (!proc_comm("/proc/" + std::string(e->d_name), c))
			continue;
		if (c == want) {
			matches++;
			// Of several matches the highest pid is returned; the count in matches lets the caller
			// tell.
			if (!found || pid > found)
				found = pid;
		}
	}
	closedir(d);
	return found;
}

std::vector<Thread> threads_of(pid_t pid)
{
	std::vector<Thread> v;
	DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
	if (!d)
		return v;
	while (dirent *e = readdir(d)) {
		pid_t tid;
		if (!trace::parse_pid(e->d_name, tid) || tid == 0)
			continue;
		std::string c;
		// A thread whose name can no longer be read, as when it ended after readdir(), is left
		// out.
		if (!proc_comm("/proc/" + std::to_string(pid) + "/task/" + e->d_name, c))
			continue;
		v.push_back({tid, trace::text_safe(Comm(c))});
	}
	closedir(d);
	std::sort(v.begin(), v.end(), [pid](const Thread &a, const Thread &b) {
		// The thread whose tid is pid comes first, the rest by tid: for pid 500, the tids 32, 500,
		// 501 become 500, 32, 501.
		return (a.tid == pid) != (b.tid == pid) ? a.tid == pid : a.tid < b.tid;
	});
	return v;
}

} // namespace tavrik::live
