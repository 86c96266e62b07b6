// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/live/proc.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "tools/tavrik/io/input.h"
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
	if (proc_comm(dir, comm))
		name = trace::text_safe(Comm(comm));
	int64_t v = 0;
	for (size_t i = t + 7; i < s.size() && s[i] >= '0' && s[i] <= '9' && v <= trace::kMaxPid; i++)
		v = v * 10 + (s[i] - '0');
	if (v <= 0 || v > trace::kMaxPid)
		return false;
	tgid = static_cast<pid_t>(v);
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
	auto it = known_.find(pid);
	if (it != known_.end())
		it->second.name = name;
}

void Tasks::created(pid_t child, pid_t creator, uint64_t clone_flags, const Comm &name)
{
	if (child <= 0)
		return;
	pid_t tgid = child;
	if (clone_flags & trace::kCloneThread)
		tgid = of(creator).tgid;
	known_[child] = Known{tgid, name};
}

double game_cpu_s(pid_t pid)
{
	std::string s;
	if (!read_bounded("/proc/" + std::to_string(pid) + "/stat", s, 4096))
		return 0;
	size_t close = s.rfind(')');
	if (close == std::string::npos)
		return 0;
	// Fields after the name: state is field 3; utime 14, stime 15.
	int field = 2;
	uint64_t ut = 0, st = 0;
	for (size_t i = close + 1; i < s.size(); i++) {
		if (s[i] == ' ') {
			field++;
			continue;
		}
		if (field == 14 || field == 15) {
			uint64_t &v = field == 14 ? ut : st;
			if (s[i] >= '0' && s[i] <= '9' && v < (uint64_t(1) << 50))
				v = v * 10 + static_cast<uint64_t>(s[i] - '0');
		}
		if (field > 15)
			break;
	}
	return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool alive(pid_t pid) { return kill(pid, 0) == 0 || errno == EPERM; }

pid_t find_process(const std::string &comm, size_t &matches)
{
	matches = 0;
	pid_t found = 0;
	DIR *d = opendir("/proc");
	if (!d)
		return 0;
	const std::string want = comm.substr(0, Comm::kMax);
	while (dirent *e = readdir(d)) {
		char *end;
		long pid = std::strtol(e->d_name, &end, 10);
		if (*end || pid <= 0 || pid == getpid())
			continue;
		std::string c;
		if (!proc_comm("/proc/" + std::string(e->d_name), c))
			continue;
		if (c == want) {
			matches++;
			if (!found || pid > found)
				found = static_cast<pid_t>(pid);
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
		char *end;
		long tid = std::strtol(e->d_name, &end, 10);
		if (*end || tid <= 0 || tid > trace::kMaxPid)
			continue;
		std::string c;
		if (!proc_comm("/proc/" + std::to_string(pid) + "/task/" + e->d_name, c))
			continue;
		v.push_back({static_cast<pid_t>(tid), trace::text_safe(Comm(c))});
	}
	closedir(d);
	std::sort(v.begin(), v.end(), [pid](const Thread &a, const Thread &b) {
		return (a.tid == pid) != (b.tid == pid) ? a.tid == pid : a.tid < b.tid;
	});
	return v;
}

} // namespace tavrik::live
