// SPDX-License-Identifier: GPL-2.0
//
// The live run's page decoder against hand-built ring-buffer pages: what a
// well-formed page gives, and every way a page or a record can lie about
// its sizes.  The formats are the kernel's own text, parsed by
// libtraceevent as a live run parses tracefs's.
#include <event-parse.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/live/decode.h"

namespace tavrik::live {
namespace {

const char kSwitch[] = "name: sched_switch\nID: 300\nformat:\n"
		       "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
		       "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
		       "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
		       "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
		       "\tfield:char prev_comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
		       "\tfield:pid_t prev_pid;\toffset:24;\tsize:4;\tsigned:1;\n"
		       "\tfield:int prev_prio;\toffset:28;\tsize:4;\tsigned:1;\n"
		       "\tfield:long prev_state;\toffset:32;\tsize:8;\tsigned:1;\n"
		       "\tfield:char next_comm[16];\toffset:40;\tsize:16;\tsigned:0;\n"
		       "\tfield:pid_t next_pid;\toffset:56;\tsize:4;\tsigned:1;\n"
		       "\tfield:int next_prio;\toffset:60;\tsize:4;\tsigned:1;\n\n"
		       "print fmt: \"%d\", REC->prev_pid\n";
const char kFree[] = "name: sched_process_free\nID: 301\nformat:\n"
		     "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
		     "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
		     "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
		     "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n"
		     "\tfield:__data_loc char[] comm;\toffset:8;\tsize:4;\tsigned:0;\n"
		     "\tfield:pid_t pid;\toffset:12;\tsize:4;\tsigned:1;\n\n"
		     "print fmt: \"%d\", REC->pid\n";

std::string simple(const char *name, int id, const char *fields)
{
	return std::string("name: ") + name + "\nID: " + std::to_string(id) +
	       "\nformat:\n"
	       "\tfield:unsigned short common_type;\toffset:0;\tsize:2;\tsigned:0;\n"
	       "\tfield:unsigned char common_flags;\toffset:2;\tsize:1;\tsigned:0;\n"
	       "\tfield:unsigned char common_preempt_count;\toffset:3;\tsize:1;\tsigned:0;\n"
	       "\tfield:int common_pid;\toffset:4;\tsize:4;\tsigned:1;\n\n" +
	       fields + "\nprint fmt: \"x\"\n";
}

struct Formats {
	tep_handle *tep = tep_alloc();
	Formats()
	{
		const std::string waking = simple("sched_waking", 302,
						  "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
						  "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n");
		const std::string task = "\tfield:char comm[16];\toffset:8;\tsize:16;\tsigned:0;\n"
					 "\tfield:pid_t pid;\toffset:24;\tsize:4;\tsigned:1;\n";
		const std::string parts[][2] = {
			{kSwitch, "sched"},
			{kFree, "sched"},
			{waking, "sched"},
			{simple("sched_wakeup_new", 303, task.c_str()), "sched"},
			{simple("sched_process_exit", 304, task.c_str()), "sched"},
			{simple("task_newtask", 305,
				"\tfield:pid_t pid;\toffset:8;\tsize:4;\tsigned:1;\n"
				"\tfield:char comm[16];\toffset:12;\tsize:16;\tsigned:0;\n"
				"\tfield:u64 clone_flags;\toffset:32;\tsize:8;\tsigned:0;\n"),
			 "task"},
			{simple("task_rename", 306,
				"\tfield:pid_t pid;\toffset:8;\tsize:4;\tsigned:1;\n"
				"\tfield:char newcomm[16];\toffset:12;\tsize:16;\tsigned:0;\n"),
			 "task"},
			{simple("swap", 307, "\tfield:unsigned long __probe_ip;\toffset:8;\tsize:8;\tsigned:0;\n"), "tavrik_1"},
		};
		for (const auto &p : parts)
			EXPECT_EQ(tep_parse_event(tep, p[0].data(), p[0].size(), p[1].c_str()), 0) << p[0];
	}
	~Formats() { tep_free(tep); }
};

// A sub-buffer: the page header, then records of `data` bytes each (a
// multiple of 4, at most 112: the length is in the record's header).
struct Page {
	std::vector<unsigned char> b = std::vector<unsigned char>(4096 + 64, 0);
	size_t at = 16;
	explicit Page(uint64_t ts) { std::memcpy(b.data(), &ts, 8); }
	void record(uint32_t delta, const std::vector<unsigned char> &data)
	{
		uint32_t h = static_cast<uint32_t>(data.size() / 4) | delta << 5;
		std::memcpy(&b[at], &h, 4);
		std::memcpy(&b[at + 4], data.data(), data.size());
		at += 4 + data.size();
	}
	void commit(uint64_t flags = 0, int64_t size = -1)
	{
		uint64_t c = (size < 0 ? at - 16 : static_cast<uint64_t>(size)) | flags;
		std::memcpy(&b[8], &c, 8);
	}
};

std::vector<unsigned char> rec(uint16_t type, int32_t pid, size_t size)
{
	std::vector<unsigned char> d(size, 0);
	std::memcpy(&d[0], &type, 2);
	std::memcpy(&d[4], &pid, 4);
	return d;
}

void put32(std::vector<unsigned char> &d, size_t off, int32_t v) { std::memcpy(&d[off], &v, 4); }
void put_name(std::vector<unsigned char> &d, size_t off, const char *s) { std::memcpy(&d[off], s, std::strlen(s)); }

std::vector<unsigned char> switch_rec(int32_t prev, const char *pn, int32_t next, const char *nn, int64_t state = 1)
{
	auto d = rec(300, prev, 64);
	put_name(d, 8, pn);
	put32(d, 24, prev);
	put32(d, 28, 120);
	std::memcpy(&d[32], &state, 8);
	put_name(d, 40, nn);
	put32(d, 56, next);
	put32(d, 60, 98);
	return d;
}

struct Decoded {
	std::vector<trace::Event> events;
	trace::DecodeStats stats;
};

Decoded decode(Page &p, size_t len = 4096)
{
	Formats f;
	Decoder d;
	d.tasks.lookup = [](pid_t pid, pid_t &tgid, trace::Comm &name) {
		tgid = pid - pid % 10;
		name = trace::Comm("looked-up");
		return true;
	};
	std::string err;
	EXPECT_TRUE(d.init(f.tep, "tavrik_1", err)) << err;
	Decoded out;
	d.page(3, p.b.data(), len, out.events);
	out.stats = d.stats;
	return out;
}

TEST(LiveDecode, AWellFormedPage)
{
	Page p(1000000);
	p.record(5, switch_rec(11, "game", 12, "ren\x1b" "der"));
	auto wake = rec(302, 12, 28);
	wake[2] = 0x08 | 0x01; // common_flags: in a hard interrupt, interrupts off
	put_name(wake, 8, "w=1");
	put32(wake, 24, 11);
	p.record(7, wake);
	auto swap = rec(307, 12, 16);
	p.record(1, swap);
	auto fr = rec(301, 11, 24);
	put32(fr, 8, 16 | 4 << 16); // the name at 16, 4 bytes
	put32(fr, 12, 11);
	put_name(fr, 16, "gone");
	p.record(2, fr);
	p.record(1, switch_rec(12, "x", 13, "y", int64_t(1) << 40));
	p.commit();
	Decoded d = decode(p);
	ASSERT_EQ(d.events.size(), 5u);
	EXPECT_EQ(d.stats.bad_records + d.stats.bad_pages, 0u);
	const trace::Event &s = d.events[0];
	EXPECT_EQ(s.type, trace::EventType::Switch);
	EXPECT_EQ(std::make_tuple(s.ts_ns, s.cpu, s.pid, s.a, s.b), std::make_tuple(uint64_t(1000005), 3, 11, 11, 12));
	EXPECT_EQ(s.name_b, trace::Comm("ren?der")); // made text-safe
	EXPECT_EQ(s.comm, trace::Comm("looked-up")); // the line's task: looked up once
	EXPECT_EQ(s.tgid, 10);
	// What the replay does not read: where the kernel's format has it.
	EXPECT_EQ(std::make_tuple(s.prio, s.prev_state, s.next_prio, s.context), std::make_tuple(120, 1, 98, 0));
	EXPECT_TRUE(s.has(trace::Slot::Prio) && s.has(trace::Slot::PrevState) && s.has(trace::Slot::NextPrio) &&
		    s.has(trace::Slot::Context));
	const trace::Event &w = d.events[1];
	EXPECT_EQ(std::make_tuple(w.type, w.ts_ns, w.a), std::make_tuple(trace::EventType::Waking, uint64_t(1000012), 11));
	EXPECT_EQ(w.name_a, trace::Comm("w?1"));
	EXPECT_EQ(w.context, trace::kInHardirq);
	EXPECT_FALSE(w.has(trace::Slot::Prio) || w.has(trace::Slot::TargetCpu)) << "a format without them";
	EXPECT_EQ(w.comm, trace::Comm("looked-up")); // a payload name does not stand for a lookup
	EXPECT_EQ(d.events[3].comm, trace::Comm("w?1")); // but renames what is known (the waking named 11)
	EXPECT_EQ(d.events[2].mark, trace::Mark::Frame);
	EXPECT_EQ(d.events[3].name_a, trace::Comm("gone"));
	EXPECT_FALSE(d.events[4].has(trace::Slot::PrevState)) << "a state no kernel gives is not given, the event is kept";
}

// Each page lies in one way; nothing beyond the bytes read is used.
TEST(LiveDecode, PagesAndRecordsThatLie)
{
	struct Case {
		const char *name;
		void (*build)(Page &);
		size_t len;
		size_t events;
		uint64_t bad_pages, bad_records, other;
	};
	const Case cases[] = {
		{"a commit size beyond what was read",
		 [](Page &p) {
			 p.record(1, switch_rec(1, "a", 2, "b"));
			 p.commit(0, 4000);
		 },
		 1000, 0, 1, 0, 0},
		{"a page shorter than its header", [](Page &p) { p.commit(); }, 8, 0, 1, 0, 0},
		{"a record too short for its format",
		 [](Page &p) {
			 p.record(1, rec(300, 1, 16));
			 p.record(1, switch_rec(1, "a", 2, "b"));
			 p.commit();
		 },
		 4096, 1, 0, 1, 0},
		{"ids out of range",
		 [](Page &p) {
			 p.record(1, switch_rec(-1, "a", 2, "b"));
			 p.record(1, switch_rec(1, "a", 5000000, "b"));
			 p.commit();
		 },
		 4096, 0, 0, 2, 0},
		{"a name placed outside its record",
		 [](Page &p) {
			 auto fr = rec(301, 11, 24);
			 put32(fr, 8, 20 | 100 << 16);
			 p.record(1, fr);
			 p.commit();
		 },
		 4096, 0, 0, 1, 0},
		{"an event the run did not ask for",
		 [](Page &p) {
			 p.record(1, rec(999, 1, 16));
			 p.commit();
		 },
		 4096, 0, 0, 0, 1},
		{"a record running past the committed data",
		 [](Page &p) {
			 p.record(1, switch_rec(1, "a", 2, "b"));
			 p.record(1, switch_rec(1, "a", 2, "b"));
			 p.commit(0, static_cast<int64_t>(p.at - 16 - 8));
		 },
		 4096, 1, 0, 1, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Page p(100);
		c.build(p);
		Decoded d = decode(p, c.len);
		EXPECT_EQ(d.events.size(), c.events);
		EXPECT_EQ(d.stats.bad_pages, c.bad_pages);
		EXPECT_EQ(d.stats.bad_records, c.bad_records);
		EXPECT_EQ(d.stats.other, c.other);
	}
}

// The kernel's loss marks: a count stored after the data goes with the
// page's first event; without room for it, the loss is of unknown size.
TEST(LiveDecode, LostEventsGoWithTheNextEvent)
{
	constexpr uint64_t kMissed = 1ull << 31, kStored = 1ull << 30;
	Page counted(100);
	counted.record(1, switch_rec(1, "a", 2, "b"));
	counted.record(1, switch_rec(2, "b", 1, "a"));
	uint64_t n = 42;
	std::memcpy(&counted.b[counted.at], &n, 8);
	counted.commit(kMissed | kStored);
	Decoded d = decode(counted);
	ASSERT_EQ(d.events.size(), 2u);
	EXPECT_EQ(d.events[0].lost, 42u);
	EXPECT_EQ(d.events[1].lost, 0u);
	EXPECT_EQ(d.stats.missed, 42u);

	Page unknown(100);
	unknown.record(1, switch_rec(1, "a", 2, "b"));
	unknown.commit(kMissed);
	d = decode(unknown);
	ASSERT_EQ(d.events.size(), 1u);
	EXPECT_TRUE(d.events[0].lost_unknown);
	EXPECT_EQ(d.stats.missed_unknown, 1u);

	// A stored count that would lie beyond the bytes read.
	Page beyond(100);
	beyond.record(1, switch_rec(1, "a", 2, "b"));
	beyond.commit(kMissed | kStored);
	d = decode(beyond, beyond.at + 4);
	EXPECT_EQ(d.stats.bad_pages, 1u);
}

// What a live run reads of /proc and tracefs: a small file to its end or
// its cap, never past it; a task's raw name without its newline; nothing
// for a file or a task that is not there.
TEST(LiveProc, BoundedReadsAndTaskNames)
{
	char path[] = "/tmp/tavrik-bounded-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	const std::string data(100, 'x');
	ASSERT_EQ(write(fd, data.data(), data.size()), 100);
	close(fd);
	std::string out;
	EXPECT_TRUE(io::read_bounded(path, out, 10));
	EXPECT_EQ(out, std::string(10, 'x'));
	EXPECT_TRUE(io::read_bounded(path, out, 1000));
	EXPECT_EQ(out, data);
	unlink(path);
	EXPECT_FALSE(io::read_bounded(path, out, 10));

	const std::string self = "/proc/self/task/" + std::to_string(gettid());
	std::string was, name;
	ASSERT_TRUE(proc_comm(self, was));
	ASSERT_EQ(prctl(PR_SET_NAME, "a b\tc"), 0);
	EXPECT_TRUE(proc_comm(self, name));
	EXPECT_EQ(name, "a b\tc");
	prctl(PR_SET_NAME, was.c_str());
	EXPECT_FALSE(proc_comm("/proc/0", name));
}

} // namespace
} // namespace tavrik::live
