// SPDX-License-Identifier: GPL-2.0
//
// docs/commands.md against the wire header and the module.
//
// The document is parsed, not copied: its table of commands is checked
// against the header's numbers, request words (and the kernel's own _IOC
// encoding of them) and record sizes, and against the dispatcher's table;
// every record table against the compiler's offsets and sizes; every row of
// every Results table against a scenario here that provokes that result on
// the host model and must print exactly the documented log lines; the
// exported functions against the module's symbol table; and the examples,
// compiled into this binary, are run in order on the host model.
//
// A scenario exists for every result the module can give, so a result the
// document leaves out, or one it names that the module never gives, fails
// here as well as a wrong number does.
#include <gtest/gtest.h>
#include <linux/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "control/dispatch.h"
#include "doc_examples.h"
#include "host/host.h"
#include "host/testing.h"
#include "markdown.h"
#include "tavrik/host_transport.h"
#include "tavrik/perf_ctrl.h"

// The linker defines these two names around a section called plat_ksymtab, with the stop symbol
// one past the last entry. They are weak so that the link also succeeds when nothing was put in
// that section; both addresses are then null, which the loop over the exports tests for.
extern "C" const struct plat_kernel_symbol __start_plat_ksymtab[] __attribute__((weak));
extern "C" const struct plat_kernel_symbol __stop_plat_ksymtab[] __attribute__((weak));

namespace {

// The document is parsed on the first call and kept for the life of the process, so pointers into
// its tables stay valid. A parse failure is recorded in whichever test calls first; later callers
// get the same result without a second report.
const doc::Document &commands_md()
{
	static const doc::Document d = [] {
		doc::Document out;
		std::string err;
		if (!doc::parse_file(TAVRIK_COMMANDS_MD, &out, &err))
			ADD_FAILURE() << err;
		return out;
	}();
	return d;
}

// Sections must match exactly and subsections by their beginning, so an empty prefix takes the
// section's tables under any subsection. The pointers refer into the static document and need no
// owner.
std::vector<const doc::Table *> tables(const std::string &section, const std::string &subsection_prefix)
{
	std::vector<const doc::Table *> out;
	for (const doc::Table &t : commands_md().tables)
		if (t.section == section && t.subsection.rfind(subsection_prefix, 0) == 0)
			out.push_back(&t);
	return out;
}

// Base 0 lets the document write numbers in decimal or hex: "16" and "0x10" both give 16, but a
// leading zero means octal, so "010" gives 8. Callers must look at *ok as well, because "12 bytes"
// still returns 12 and an empty cell returns 0.
long to_long(const std::string &s, bool *ok)
{
	char *end = nullptr;
	long v = std::strtol(s.c_str(), &end, 0);
	*ok = !s.empty() && end && *end == '\0';
	return v;
}

// ---- what the header and the compiler say ---------------------------------

struct CommandFacts {
	const char *name;
	unsigned int nr;
	unsigned int word;        // the header's PERF_CTRL_<name>
	unsigned int kernel_word; // the kernel's _IOR/_IOW/_IOWR('x', nr, type)
	size_t size;
	// The type as spelled in the macro's argument, "struct" included; the document has to use the
	// same spelling.
	const char *record;
};

// The # and ## operators take the name unexpanded, so the text stays the command's name while the
// plain use yields its number. The direction macro is given by hand, which makes kernel_word an
// encoding separate from the header's own word, so that comparing the two means something.
#define COMMAND(name, ioc, type) { #name, name, PERF_CTRL_##name, ioc('x', name, type), sizeof(type), #type }
// A new command needs a row here, a handler in the dispatcher, its row and section in the
// document, scenarios and a runnable example; the tests below fail if one of them is missing.
const CommandFacts kCommands[] = {
	COMMAND(GET_SCHED_STAT, _IOWR, struct sched_stat),
	COMMAND(INIT_RENDER_PID, _IOW, struct render_init_paras),
	COMMAND(GET_RENDER_RT, _IOWR, struct render_rt),
	COMMAND(STOP_RENDER_RT, _IOW, struct render_stop),
	COMMAND(GET_RENDER_HT, _IOWR, struct render_ht),
	COMMAND(DESTROY_RENDER_RT, _IOW, __s32),
	COMMAND(SET_VIP_PRIO, _IOW, struct sched_task_config),
	COMMAND(GET_TASK_YIELD_TIME, _IOWR, struct sched_task_config),
	COMMAND(GET_TID_BY_NAME, _IOWR, struct task_info),
	COMMAND(GET_FRAME_INFO, _IOR, struct upload_frame_msg),
	COMMAND(SELECT_PIPELINE_CPU, _IOWR, struct pipeline_info),
	COMMAND(PIPELINE_TASK_BOOST, _IOWR, struct pipeline_info),
	COMMAND(GET_GPU_DATA, _IOR, struct gpu_info),
};
#undef COMMAND

// The offset counts from the start of the record, also for a nested member such as in.pid, whose
// field text is the whole path.
struct FieldFacts {
	std::string record, field;
	size_t offset, size;
};

// The null pointer is never followed, since sizeof does not evaluate its operand. The record text
// is the lookup key, so it must equal a key of kRecordSizes to the letter.
#define FIELD(type, f) { #type, #f, __builtin_offsetof(type, f), sizeof(((type *)nullptr)->f) }
// Padding members are listed like the others, because the layout test accepts no gap between
// fields. The __s32 row is written out by hand: a bare integer has no member whose offset could be
// taken. An array such as utils is one field, and its element type is a record of its own.
const FieldFacts kFields[] = {
	FIELD(struct sched_stat, pid), FIELD(struct sched_stat, __pad0), FIELD(struct sched_stat, sum_exec_runtime),
	FIELD(struct sched_stat, run_delay), FIELD(struct sched_stat, pcount), FIELD(struct sched_stat, io_wait_time),
	FIELD(struct sched_stat, in_game_group), FIELD(struct sched_stat, __pad1),
	FIELD(struct render_init_paras, render_pid), FIELD(struct render_init_paras, force_init),
	FIELD(struct render_init_paras, __pad0),
	FIELD(struct render_rt, render_pid), FIELD(struct render_rt, related_thread_nr), FIELD(struct render_rt, utils),
	FIELD(struct thread_util, pid), FIELD(struct thread_util, __pad0), FIELD(struct thread_util, util),
	FIELD(struct thread_util, woken_count), FIELD(struct thread_util, __pad1),
	FIELD(struct render_stop, render_pid), FIELD(struct render_stop, stop),
	FIELD(struct render_ht, render_pid), FIELD(struct render_ht, __pad0), FIELD(struct render_ht, utils),
	{ "__s32", "render_pid", 0, sizeof(__s32) },
	FIELD(struct sched_task_config, pid), FIELD(struct sched_task_config, value),
	FIELD(struct task_info, in.pid), FIELD(struct task_info, in.name), FIELD(struct task_info, __pad0),
	FIELD(struct task_info, out), FIELD(struct task_info, nr_out), FIELD(struct task_info, __pad1),
	FIELD(struct task_info_out, tid), FIELD(struct task_info_out, __pad0), FIELD(struct task_info_out, util_avg),
	FIELD(struct task_info_out, last_update_time),
	FIELD(struct upload_frame_msg, dqb_dur), FIELD(struct upload_frame_msg, utils),
	FIELD(struct pipeline_info, heavy_nr), FIELD(struct pipeline_info, uclamp_value),
	FIELD(struct pipeline_info, pipeline_tasks_info),
	FIELD(struct pipeline_task_info, pid), FIELD(struct pipeline_task_info, cluster_id),
	FIELD(struct gpu_info, cur_level), FIELD(struct gpu_info, __pad0), FIELD(struct gpu_info, total_b),
	FIELD(struct gpu_info, total_a),
};
#undef FIELD

#define RECORD(type) { #type, sizeof(type) }
// These are the records that must each have a table in the document, including the ones that only
// occur inside another record, such as struct thread_util.
const std::map<std::string, size_t> kRecordSizes = {
	RECORD(struct sched_stat), RECORD(struct render_init_paras), RECORD(struct render_rt),
	RECORD(struct thread_util), RECORD(struct render_stop), RECORD(struct render_ht), RECORD(__s32),
	RECORD(struct sched_task_config), RECORD(struct task_info), RECORD(struct task_info_out),
	RECORD(struct upload_frame_msg), RECORD(struct pipeline_info), RECORD(struct pipeline_task_info),
	RECORD(struct gpu_info),
};
#undef RECORD

// The keys carry no minus sign; documented_results() strips it before the lookup. An errno that is
// not listed here is reported as a failure when a Results row uses it, so a new one has to be
// added first.
const std::map<std::string, int> kErrnos = {
	{ "EPERM", EPERM }, { "ENOENT", ENOENT }, { "ESRCH", ESRCH }, { "EIO", EIO },
	{ "ENOMEM", ENOMEM }, { "EFAULT", EFAULT }, { "EBUSY", EBUSY }, { "ENODEV", ENODEV },
	{ "EINVAL", EINVAL }, { "ENOTTY", ENOTTY },
};

// ---- the table of commands ------------------------------------------------

TEST(CommandsDoc, TheTableOfCommandsIsTheHeadersAndTheDispatchers)
{
	std::vector<const doc::Table *> t = tables("The commands", "");
	ASSERT_EQ(t.size(), 1u) << "one table in \"The commands\"";
	std::set<std::string> seen;
	for (const std::vector<std::string> &row : t[0]->rows) {
		// This must stop the test, since the cells are indexed up to row[5] below.
		ASSERT_EQ(row.size(), 6u) << "row of " << row.size() << " cells";
		SCOPED_TRACE(row[1]);
		// The name cell is compared as it was parsed, whereas the word and record cells go through
		// doc::unquote first.
		const CommandFacts *c = nullptr;
		for (const CommandFacts &k : kCommands)
			if (row[1] == k.name)
				c = &k;
		ASSERT_NE(c, nullptr) << "not a command of the header";
		bool ok_nr, ok_word, ok_size;
		EXPECT_EQ(to_long(row[0], &ok_nr), (long)c->nr);
		// The comparison is made in unsigned long, so where that is wider than the word, stray
		// high bits in the document's number are not cut off before they can be noticed.
		EXPECT_EQ((unsigned long)to_long(doc::unquote(row[2]), &ok_word), c->word);
		EXPECT_EQ(c->word, c->kernel_word) << "the header's word is the kernel's _IOC encoding";
		EXPECT_EQ(doc::unquote(row[3]), c->record);
		EXPECT_EQ((size_t)to_long(row[4], &ok_size), c->size);
		EXPECT_TRUE(ok_nr && ok_word && ok_size);
		EXPECT_TRUE(row[5] == "yes" || row[5] == "no") << row[5];
		EXPECT_NE(g_func_array[c->nr], nullptr) << "no handler in the dispatcher's slot";
		// The set drops a repeated name silently, so without this check a command listed twice
		// would still pass the comparisons of size at the end.
		EXPECT_TRUE(seen.insert(c->name).second) << "listed twice";
		// Each command has its section, with the parts every one needs.
		const std::string section = std::string(c->name) + " (" + std::to_string(c->nr) + ")";
		const auto &sections = commands_md().sections;
		// The heading is the name and number together, such as "GET_SCHED_STAT (1)", so a wrong
		// number in a heading is caught here too. The same string is the key of scenarios() and of
		// the examples.
		EXPECT_NE(std::find(sections.begin(), sections.end(), section), sections.end()) << "no section " << section;
		for (const std::string &sub : { "Record: " + std::string(c->record), std::string("Results"),
					       std::string("Locking and context"), std::string("Example") }) {
			const auto &subs = commands_md().subsections;
			EXPECT_NE(std::find(subs.begin(), subs.end(), std::make_pair(section, sub)), subs.end())
				<< section << " has no \"### " << sub << "\"";
		}
	}
	// Every slot with a handler is documented, and no other.
	size_t handlers = 0;
	for (unsigned int nr = 0; nr < PERF_CTRL_MAX_NR; nr++)
		handlers += g_func_array[nr] != nullptr;
	// Comparing counts is enough: the rows were shown to be distinct and to have a handler, so one
	// undocumented handler makes the second number larger.
	EXPECT_EQ(seen.size(), handlers);
	// Holds kCommands itself to the same count, so that a command forgotten in it is noticed.
	EXPECT_EQ(seen.size(), std::size(kCommands));
}

// ---- the record tables -----------------------------------------------------

TEST(CommandsDoc, EveryRecordTableIsTheHeadersLayout)
{
	// The facts above must themselves cover each record whole, so that a
	// field missing from the document cannot go unnoticed.
	for (const auto &[record, size] : kRecordSizes) {
		SCOPED_TRACE(record);
		std::vector<FieldFacts> f;
		for (const FieldFacts &k : kFields)
			if (k.record == record)
				f.push_back(k);
		// The order of kFields carries no meaning; sorting by offset lets the walk below go
		// through the record from its first byte.
		std::sort(f.begin(), f.end(), [](const FieldFacts &a, const FieldFacts &b) { return a.offset < b.offset; });
		size_t end = 0;
		for (const FieldFacts &k : f) {
			// If one field ends at byte 4 and the next starts at 8, this fails until the four
			// bytes between them are listed as a field of their own.
			EXPECT_EQ(k.offset, end) << k.field << " does not follow the field before it";
			end = k.offset + k.size;
		}
		// Catches padding at the tail, which has no following field to expose it.
		EXPECT_EQ(end, size);
	}

	std::set<std::string> documented;
	for (const doc::Table &t : commands_md().tables) {
		if (t.subsection.rfind("Record: ", 0) != 0)
			continue;
		// "Record: " is 8 characters long, so "Record: struct render_ht" leaves "struct
		// render_ht".
		const std::string record = t.subsection.substr(8);
		// One record can have tables in several sections, as both pipeline commands take struct
		// pipeline_info, so a failure names the section and line as well as the record.
		SCOPED_TRACE(t.section + ", " + t.subsection + ", line " + std::to_string(t.line));
		ASSERT_TRUE(kRecordSizes.count(record)) << "not a record of the header";
		documented.insert(record);
		std::set<std::string> fields;
		for (const std::vector<std::string> &row : t.rows) {
			ASSERT_EQ(row.size(), 5u);
			const std::string field = doc::unquote(row[2]);
			const FieldFacts *k = nullptr;
			for (const FieldFacts &f : kFields)
				if (f.record == record && f.field == field)
					k = &f;
			ASSERT_NE(k, nullptr) << "no field " << field;
			bool ok_off, ok_size;
			EXPECT_EQ((size_t)to_long(row[0], &ok_off), k->offset) << field;
			EXPECT_EQ((size_t)to_long(row[1], &ok_size), k->size) << field;
			EXPECT_TRUE(ok_off && ok_size) << field;
			static const std::set<std::string> directions = { "in", "out", "in/out", "-" };
			EXPECT_TRUE(directions.count(row[3])) << field << ": direction " << row[3];
			fields.insert(field);
		}
		// Checked for one table at a time: a record documented under two commands has to be
		// complete in both places.
		for (const FieldFacts &f : kFields)
			EXPECT_TRUE(f.record != record || fields.count(f.field)) << "field " << f.field << " is not documented";
	}
	for (const auto &[record, size] : kRecordSizes)
		EXPECT_TRUE(documented.count(record)) << record << " has no table";
}

// ---- results: every one provoked on the host model --------------------------

// The world of the scenarios: the game's leader, render thread and a
// worker, and the daemon that issues the commands.
struct World {
	// Members are initialized in the order they are declared, and both threads are created in the
	// leader's process, so the leader has to stay first.
	task_struct *leader = host::create_process(0, "tvk-game");
	task_struct *render = host::create_thread(leader, 0, "tvk-render");
	task_struct *worker = host::create_thread(leader, 0, "tvk-worker");
	host::testing::Daemon daemon;

	pid_t render_pid() const { return plat_task_pid(render); }
	pid_t worker_pid() const { return plat_task_pid(worker); }
};

// The scenarios that use this number expect the result for a task that is not found, so it must
// stay above the pids the host model hands out.
constexpr pid_t kNoSuchPid = 999999;

// A fresh log and fresh rate limits: what a scenario does from here is
// what it is judged by.
void settle()
{
	// The clock moves first and the log is cleared last, so that anything logged while time
	// advances is dropped as well.
	host::clock_advance(6000000000ull);
	host::log_clear();
}

// Both direction bits are set whatever the command's own direction is. For GET_FRAME_INFO, which
// is declared with _IOR, the word therefore differs from the header's in those bits but keeps the
// number and size.
unsigned int word(unsigned int nr, size_t n)
{
	return PERF_CTRL_IOC(PERF_CTRL_IOC_READ | PERF_CTRL_IOC_WRITE, nr, n);
}

// The record is taken by value so that a scenario can pass a temporary; only the ioctl's result
// comes back to it.
template <class T> long call(World &w, unsigned int nr, T rec)
{
	return w.daemon.call(nr, rec);
}

// The record's address names no readable byte.
long call_unreadable(World &w, unsigned int nr, size_t n)
{
	std::vector<unsigned char> rec(n);
	// The last argument is how many bytes of the record can be read: 0 here, and the full size in
	// the scenarios that need a readable record at a raw address.
	return w.daemon.ioctl(word(nr, n), w.daemon.place_partial(rec.data(), n, 0));
}

// The record reads whole but cannot be written back.
template <class T> long call_unwritable(World &w, unsigned int nr, const T &rec)
{
	const unsigned long addr = host::user_map(w.daemon.task(), sizeof(T));
	host::user_write(w.daemon.task(), addr, &rec, sizeof(T));
	// Write access is taken away only after the record has been stored, so the module can still
	// read it and the call gets as far as copying back.
	host::user_protect(w.daemon.task(), addr, sizeof(T), false);
	return w.daemon.ioctl(word(nr, sizeof(T)), addr);
}

// Forced, so that it also succeeds when an earlier scenario of the section left the game tracked;
// without force that case is -EBUSY. A failed ASSERT returns from this function only, and the
// calling test goes on.
void track(World &w)
{
	render_init_paras in{};
	in.render_pid = w.render_pid();
	in.force_init = 1;
	ASSERT_EQ(call(w, INIT_RENDER_PID, in), 0);
}

// This command's record is the bare pid rather than a struct.
long untrack(World &w)
{
	__s32 pid = w.render_pid();
	return call(w, DESTROY_RENDER_RT, pid);
}

render_init_paras init_for(pid_t pid, bool force)
{
	render_init_paras in{};
	in.render_pid = pid;
	in.force_init = force;
	return in;
}

// Works for records with a member called pid; the other members are zero.
template <class T> T with_pid(pid_t pid)
{
	T rec{};
	rec.pid = pid;
	return rec;
}

render_rt rt_for(pid_t pid)
{
	render_rt rec{};
	rec.render_pid = pid;
	return rec;
}

render_ht ht_for(pid_t pid)
{
	render_ht rec{};
	rec.render_pid = pid;
	return rec;
}

render_stop stop_for(pid_t pid, int stop)
{
	return render_stop{ pid, stop };
}

task_info name_query(pid_t pid, const char *name)
{
	task_info rec{};
	rec.in.pid = pid;
	// The copy stops one byte short of the array and the record was zeroed, so the name is
	// terminated even when it is too long and gets cut.
	std::strncpy(rec.in.name, name, sizeof(rec.in.name) - 1);
	return rec;
}

// One task, the render thread, with cluster_id 1; the remaining entries stay zero.
pipeline_info pipeline_of(World &w)
{
	pipeline_info rec{};
	rec.heavy_nr = 1;
	rec.uclamp_value = 50;
	rec.pipeline_tasks_info[0] = { w.render_pid(), 1 };
	return rec;
}

// Whether the game is tracked when a scenario starts.
enum Start { kUntracked, kTracked };

struct Scenario {
	long result;
	// kTracked makes the test call track() before the scenario. kUntracked only means that it does
	// not: one World serves a section's whole list, so tracking left behind by an earlier scenario
	// is still there. Keep this in mind when reordering or inserting scenarios.
	Start start;
	std::function<long(World &)> run; // settles after any set-up of its own
};

// Every result each section documents, provoked.  Keyed by the "## "
// heading of the section.
std::map<std::string, std::vector<Scenario>> scenarios()
{
	// A scenario uses up one row of its Results table, so two scenarios that give the same result
	// need two rows. The lambdas run later, inside the test; building the map touches nothing on
	// the host model.
	std::map<std::string, std::vector<Scenario>> s;
	// These are the refusals that do not depend on a particular command: a null address, a foreign
	// type letter, the number just past the table, a number without a documented command, the
	// compat entry and a missing capability.
	s["The device"] = {
		{ -EINVAL, kUntracked, [](World &w) { return w.daemon.ioctl(PERF_CTRL_GET_SCHED_STAT, 0); } },
		{ -EINVAL, kUntracked, [](World &w) {
			 sched_stat rec = with_pid<sched_stat>(w.render_pid());
			 // Bits 8 to 15 of a request word hold the type letter. Only they change: the low half
			 // 0x7801, which is 'x' and number 1, becomes 0x7901, while size and direction stay
			 // valid, so the letter alone can be the cause of the refusal.
			 return w.daemon.ioctl((PERF_CTRL_GET_SCHED_STAT & ~0xff00u) | ('y' << 8),
					       w.daemon.place_partial(&rec, sizeof(rec), sizeof(rec)));
		 } },
		{ -EINVAL, kUntracked, [](World &w) { return call(w, PERF_CTRL_MAX_NR, with_pid<sched_stat>(w.render_pid())); } },
		{ -EINVAL, kUntracked, [](World &w) { return call(w, SET_TASK_UTIL, with_pid<sched_stat>(w.render_pid())); } },
		{ -ENOTTY, kUntracked, [](World &w) {
			 sched_stat rec = with_pid<sched_stat>(w.render_pid());
			 unsigned long addr = w.daemon.place_partial(&rec, sizeof(rec), sizeof(rec));
			 // The compat entry is called directly, without the Daemon's help, so the daemon's
			 // task is made the current one for as long as this object lives.
			 host::Current as(w.daemon.task());
			 return host::compat_ioctl(w.daemon.file(), PERF_CTRL_GET_SCHED_STAT, addr);
		 } },
		{ -EPERM, kUntracked, [](World &w) {
			 // A process that opened the device without CAP_SYS_NICE.
			 host::testing::Daemon app(0, "tvk-app");
			 host::set_capability(app.task(), PLAT_CAP_SYS_NICE, false);
			 // The capability has to be gone before the device is opened for the case to arise,
			 // hence the second open after set_capability. The settle() that follows keeps this
			 // set-up out of the judged log.
			 app.reopen();
			 settle();
			 sched_task_config rec{ w.render_pid(), 1 };
			 return app.call(SET_VIP_PRIO, rec);
		 } },
	};
	s["GET_SCHED_STAT (1)"] = {
		{ 0, kUntracked, [](World &w) { return call(w, GET_SCHED_STAT, with_pid<sched_stat>(w.render_pid())); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, GET_SCHED_STAT, sizeof(sched_stat)); } },
		{ -ENOENT, kUntracked, [](World &w) { return call(w, GET_SCHED_STAT, with_pid<sched_stat>(kNoSuchPid)); } },
		{ -ENOENT, kUntracked, [](World &w) {
			 // No cpu cgroup while no "game" group was ever met.
			 task_struct *t = host::create_thread(w.leader, 0, "tvk-nocss");
			 host::cgroup_detach(t);
			 return call(w, GET_SCHED_STAT, with_pid<sched_stat>(plat_task_pid(t)));
		 } },
		{ -EFAULT, kUntracked, [](World &w) {
			 // The pid is a live one, so the lookup succeeds and only the copy back can fail.
			 return call_unwritable(w, GET_SCHED_STAT, with_pid<sched_stat>(w.render_pid()));
		 } },
	};
	s["INIT_RENDER_PID (17)"] = {
		{ 0, kUntracked, [](World &w) { return call(w, INIT_RENDER_PID, init_for(w.render_pid(), true)); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, INIT_RENDER_PID, sizeof(render_init_paras)); } },
		{ -ENOMEM, kUntracked, [](World &w) {
			 // Armed right before the call, so that the one failing allocation falls within
			 // INIT_RENDER_PID and not in some set-up.
			 host::fail_atomic_allocs(1);
			 return call(w, INIT_RENDER_PID, init_for(w.render_pid(), true));
		 } },
		{ -EBUSY, kTracked, [](World &w) { return call(w, INIT_RENDER_PID, init_for(w.render_pid(), false)); } },
		{ -ENODEV, kUntracked, [](World &w) { return call(w, INIT_RENDER_PID, init_for(kNoSuchPid, true)); } },
		{ -EINVAL, kUntracked, [](World &w) {
			 task_struct *t = host::create_thread(w.leader, 0, "tvk-dying");
			 // The task still exists and its pid can be found, which sets this apart from the
			 // -ENODEV case above; the exiting flag is what gets it refused.
			 host::set_flags(t, PLAT_PF_EXITING);
			 return call(w, INIT_RENDER_PID, init_for(plat_task_pid(t), true));
		 } },
	};
	s["GET_RENDER_RT (18)"] = {
		{ 0, kTracked, [](World &w) { return call(w, GET_RENDER_RT, rt_for(w.render_pid())); } },
		{ 0, kTracked, [](World &w) {
			 // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has
			 // to return one. The settle() after it drops whatever the pause itself logged.
			 EXPECT_EQ(call(w, STOP_RENDER_RT, stop_for(w.render_pid(), 1)), 0);
			 settle();
			 render_rt rec = rt_for(w.render_pid());
			 rec.related_thread_nr = -1;
			 long r = call(w, GET_RENDER_RT, rec);
			 EXPECT_EQ(rec.related_thread_nr, -1) << "a paused answer writes nothing back";
			 return r;
		 } },
		{ -EFAULT, kTracked, [](World &w) { return call_unreadable(w, GET_RENDER_RT, sizeof(render_rt)); } },
		{ -ENOENT, kTracked, [](World &w) {
			 // With nothing tracked the result is -ENOENT; the next scenario asks for a different
			 // thread while the game is tracked and gets -ENODEV.
			 EXPECT_EQ(untrack(w), 0);
			 settle();
			 return call(w, GET_RENDER_RT, rt_for(w.render_pid()));
		 } },
		{ -ENODEV, kTracked, [](World &w) { return call(w, GET_RENDER_RT, rt_for(w.worker_pid())); } },
		{ -EIO, kTracked, [](World &w) { return call_unwritable(w, GET_RENDER_RT, rt_for(w.render_pid())); } },
	};
	s["STOP_RENDER_RT (19)"] = {
		{ 0, kTracked, [](World &w) { return call(w, STOP_RENDER_RT, stop_for(w.render_pid(), 1)); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, STOP_RENDER_RT, sizeof(render_stop)); } },
		{ -ENODEV, kTracked, [](World &w) { return call(w, STOP_RENDER_RT, stop_for(w.worker_pid(), 1)); } },
	};
	s["GET_RENDER_HT (20)"] = {
		{ 0, kTracked, [](World &w) { return call(w, GET_RENDER_HT, ht_for(w.render_pid())); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, GET_RENDER_HT, sizeof(render_ht)); } },
		{ -ENODEV, kTracked, [](World &w) { return call(w, GET_RENDER_HT, ht_for(w.worker_pid())); } },
		{ -EFAULT, kTracked, [](World &w) { return call_unwritable(w, GET_RENDER_HT, ht_for(w.render_pid())); } },
	};
	s["DESTROY_RENDER_RT (21)"] = {
		{ 0, kTracked, [](World &w) { return untrack(w); } },
		{ 0, kTracked, [](World &w) {
			 // The first destroy is set-up and its log lines are dropped; the second, with nothing
			 // left to destroy, still answers 0 and is the one that is judged.
			 EXPECT_EQ(untrack(w), 0);
			 settle();
			 return untrack(w);
		 } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, DESTROY_RENDER_RT, sizeof(__s32)); } },
		{ -ENODEV, kTracked, [](World &w) {
			 // The worker is a live thread of the same game but not the tracked render thread.
			 __s32 pid = w.worker_pid();
			 return call(w, DESTROY_RENDER_RT, pid);
		 } },
	};
	s["SET_VIP_PRIO (25)"] = {
		{ 0, kUntracked, [](World &w) { return call(w, SET_VIP_PRIO, sched_task_config{ w.render_pid(), 3 }); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, SET_VIP_PRIO, sizeof(sched_task_config)); } },
		{ -ESRCH, kUntracked, [](World &w) { return call(w, SET_VIP_PRIO, sched_task_config{ kNoSuchPid, 3 }); } },
	};
	s["GET_TASK_YIELD_TIME (36)"] = {
		{ 0, kUntracked, [](World &w) { return call(w, GET_TASK_YIELD_TIME, sched_task_config{ w.render_pid(), 0 }); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, GET_TASK_YIELD_TIME, sizeof(sched_task_config)); } },
		{ -ESRCH, kUntracked, [](World &w) { return call(w, GET_TASK_YIELD_TIME, sched_task_config{ kNoSuchPid, 0 }); } },
		{ -EFAULT, kUntracked, [](World &w) {
			 return call_unwritable(w, GET_TASK_YIELD_TIME, sched_task_config{ w.render_pid(), 0 });
		 } },
	};
	s["GET_TID_BY_NAME (39)"] = {
		{ 0, kUntracked, [](World &w) { return call(w, GET_TID_BY_NAME, name_query(-1, "tvk-render")); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, GET_TID_BY_NAME, sizeof(task_info)); } },
		{ -EINVAL, kUntracked, [](World &w) {
			 task_info rec = name_query(w.render_pid(), "");
			 // Fills the array to its last byte and so overwrites the terminator that name_query()
			 // left there; a name without an end is what has to be refused.
			 std::memset(rec.in.name, 'a', sizeof(rec.in.name));
			 return call(w, GET_TID_BY_NAME, rec);
		 } },
		{ -ESRCH, kUntracked, [](World &w) { return call(w, GET_TID_BY_NAME, name_query(kNoSuchPid, "tvk")); } },
		{ -ESRCH, kUntracked, [](World &w) { return call(w, GET_TID_BY_NAME, name_query(w.render_pid(), "nomatch")); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unwritable(w, GET_TID_BY_NAME, name_query(-1, "tvk-render")); } },
	};
	// The record only travels outwards, so there is no unreadable case, as with GET_GPU_DATA. A
	// failed copy back is -EIO here and in GET_RENDER_RT, where the other commands that are tested
	// for it give -EFAULT.
	s["GET_FRAME_INFO (40)"] = {
		{ 0, kUntracked, [](World &w) { return call(w, GET_FRAME_INFO, upload_frame_msg{}); } },
		{ -EIO, kUntracked, [](World &w) { return call_unwritable(w, GET_FRAME_INFO, upload_frame_msg{}); } },
	};
	s["SELECT_PIPELINE_CPU (41)"] = {
		{ 0, kUntracked, [](World &w) { return call(w, SELECT_PIPELINE_CPU, pipeline_of(w)); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, SELECT_PIPELINE_CPU, sizeof(pipeline_info)); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unwritable(w, SELECT_PIPELINE_CPU, pipeline_of(w)); } },
	};
	s["PIPELINE_TASK_BOOST (42)"] = {
		{ 0, kUntracked, [](World &w) { return call(w, PIPELINE_TASK_BOOST, pipeline_of(w)); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unreadable(w, PIPELINE_TASK_BOOST, sizeof(pipeline_info)); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unwritable(w, PIPELINE_TASK_BOOST, pipeline_of(w)); } },
	};
	s["GET_GPU_DATA (43)"] = {
		{ 0, kUntracked, [](World &w) { return call(w, GET_GPU_DATA, gpu_info{}); } },
		{ -EFAULT, kUntracked, [](World &w) { return call_unwritable(w, GET_GPU_DATA, gpu_info{}); } },
	};
	return s;
}

// A documented log line: its level and its text as a pattern.
struct LogRow {
	int level;
	std::regex text;
	// The documented text is kept for failure messages, since a std::regex cannot give back the
	// pattern it was built from.
	std::string shown;
};

struct ResultRow {
	long result;
	std::string when;
	std::vector<LogRow> log;
	// The line of the table, not of the row.
	int line;
};

// "%d" and the like stand for what the module prints there.
std::regex pattern_of(const std::string &format)
{
	// Builds a regex from a printk-style format: "pid %d: 100%% (%s)" becomes "pid -?[0-9]+: 100%
	// \(.*\)". Characters with a meaning in a regex are escaped, so the rest of the text must
	// match literally.
	std::string re;
	for (size_t i = 0; i < format.size(); i++) {
		const char c = format[i];
		if (c == '%' && i + 1 < format.size()) {
			const char k = format[++i];
			// Only the one letter after the percent sign is looked at, and an unknown letter
			// yields a plain "%". "%lu" would thus turn into the literal text "%u", so documented
			// lines should keep to d, u, p, s and %%.
			re += k == 'd' ? "-?[0-9]+" : k == 'u' ? "[0-9]+" : k == 'p' ? "\\S+" : k == 's' ? ".*" : "%";
			continue;
		}
		if (std::strchr(".^$|()[]{}*+?\\", c))
			re += '\\';
		re += c;
	}
	return std::regex(re);
}

std::vector<ResultRow> documented_results(const std::string &section)
{
	std::vector<ResultRow> rows;
	for (const doc::Table *t : tables(section, "Results")) {
		for (const std::vector<std::string> &cells : t->rows) {
			ResultRow r;
			r.line = t->line;
			if (cells.size() != 3) {
				// A malformed row is reported and skipped, so the rest of the table is still read
				// and checked.
				ADD_FAILURE() << section << ": a Results row of " << cells.size() << " cells";
				continue;
			}
			const std::string res = doc::unquote(cells[0]);
			if (res == "0") {
				r.result = 0;
			} else if (res.size() > 1 && res[0] == '-' && kErrnos.count(res.substr(1))) {
				// "-EINVAL" is looked up as "EINVAL" and negated, which gives -22 on Linux.
				r.result = -kErrnos.at(res.substr(1));
			} else {
				ADD_FAILURE() << section << ": result " << cells[0] << " is not 0 or a known -E name";
				continue;
			}
			r.when = cells[1];
			if (cells[2] != "none") {
				size_t pos = 0;
				// The added separator lets the loop treat the last item like the others: "A<br>B"
				// becomes "A<br>B<br>" and yields A, then B. Each step moves past the 4 characters
				// of the separator.
				std::string cell = cells[2] + "<br>";
				for (size_t br; (br = cell.find("<br>", pos)) != std::string::npos; pos = br + 4) {
					const std::string item = cell.substr(pos, br - pos);
					// Group 1 is the level and group 3 the text between the backquotes. The
					// rate-limited mark is accepted but not kept, as settle() clears the limits
					// before a scenario is judged.
					static const std::regex shape("^(error|warning|info)(, rate-limited)? `(.+)`$");
					std::smatch m;
					// The match keeps iterators into item, so item has to be a named string that
					// outlives m.
					if (!std::regex_match(item, m, shape)) {
						ADD_FAILURE() << section << ": log item \"" << item << "\" is not LEVEL `TEXT`";
						continue;
					}
					const int level = m[1] == "error" ? PLAT_LOGLEVEL_ERR
							  : m[1] == "warning" ? PLAT_LOGLEVEL_WARNING
									      : PLAT_LOGLEVEL_INFO;
					r.log.push_back(LogRow{ level, pattern_of(m[3]), m[3] });
				}
			}
			rows.push_back(r);
		}
	}
	return rows;
}

bool log_matches(const std::vector<host::LogLine> &got, const std::vector<LogRow> &want)
{
	// The number of lines must agree exactly, so a row that says "none" matches only an empty log
	// and an extra line is never overlooked.
	if (got.size() != want.size())
		return false;
	for (size_t i = 0; i < got.size(); i++) {
		std::string text = got[i].text;
		if (!text.empty() && text.back() == '\n')
			text.pop_back();
		// The lines are compared in order, and regex_match needs the whole text to fit; a
		// documented fragment of a line is not enough.
		if (got[i].level != want[i].level || !std::regex_match(text, want[i].text))
			return false;
	}
	return true;
}

std::string describe(const std::vector<host::LogLine> &log)
{
	std::string s;
	for (const host::LogLine &l : log)
		s += "  <" + std::to_string(l.level) + "> " + l.text;
	return s.empty() ? "  (no log line)\n" : s;
}

class ResultsTest : public testing::TestWithParam<std::string> {};

// Checks both directions. A scenario must find an unused row with its result and its log, and at
// the end no row may be left unused. The first fitting row is taken, so of two rows with equal
// result and log the earlier one is used first.
TEST_P(ResultsTest, EveryDocumentedResultHappensWithItsLogLines)
{
	const std::string section = GetParam();
	std::vector<ResultRow> rows = documented_results(section);
	ASSERT_FALSE(rows.empty()) << section << " documents no result";
	std::vector<bool> used(rows.size(), false);

	// The module comes before the World, whose daemon talks to the module's device.
	ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
	World w;
	// Held in a variable because the loop below iterates over a vector inside it; a temporary map
	// would be gone before the first pass.
	const std::map<std::string, std::vector<Scenario>> all = scenarios();
	for (const Scenario &s : all.at(section)) {
		if (s.start == kTracked)
			track(w);
		// Comes after track() so that the set-up's log lines are not counted, and before run() so
		// that rate limits cannot swallow a line the scenario should print.
		settle();
		const long got = s.run(w);
		const std::vector<host::LogLine> log = host::log_lines();
		EXPECT_EQ(got, s.result) << "a scenario for " << s.result << " gave " << got;
		bool matched = false;
		for (size_t i = 0; i < rows.size() && !matched; i++) {
			if (!used[i] && rows[i].result == got && log_matches(log, rows[i].log))
				used[i] = matched = true;
		}
		if (!matched) {
			std::string candidates;
			for (const ResultRow &r : rows)
				if (r.result == got) {
					// Lists the rows with the right result but another log, usually the quickest
					// way to see which line differs.
					candidates += "  \"" + r.when + "\":";
					for (const LogRow &l : r.log)
						candidates += " `" + l.shown + "`";
					candidates += "\n";
				}
			ADD_FAILURE() << section << ": result " << got << " with the log\n"
				      << describe(log) << "is not documented (or documented once for two scenarios); rows for "
				      << got << ":\n" << (candidates.empty() ? "  none\n" : candidates);
		}
	}
	for (size_t i = 0; i < rows.size(); i++)
		EXPECT_TRUE(used[i]) << section << ": the documented result " << rows[i].result << " (\""
				     << rows[i].when << "\") was provoked by no scenario";
}

// Called while the tests are being registered, before any of them has loaded the module, so
// scenarios() must do no more than build its lambdas.
std::vector<std::string> scenario_sections()
{
	std::vector<std::string> out;
	for (const auto &[section, list] : scenarios())
		out.push_back(section);
	return out;
}

// Test names may not contain spaces or brackets: "GET_SCHED_STAT (1)" becomes "GETSCHEDSTAT1". Two
// headings that differ only in the dropped characters would collide.
std::string test_name(const testing::TestParamInfo<std::string> &info)
{
	std::string n;
	for (char c : info.param)
		if (std::isalnum((unsigned char)c))
			n += c;
	return n;
}

INSTANTIATE_TEST_SUITE_P(Sections, ResultsTest, testing::ValuesIn(scenario_sections()), test_name);

TEST(CommandsDoc, EverySectionWithResultsHasItsScenarios)
{
	std::set<std::string> documented;
	for (const doc::Table &t : commands_md().tables)
		if (t.subsection == "Results")
			documented.insert(t.section);
	const std::vector<std::string> mine = scenario_sections();
	// The parameterized test runs only for sections that have scenarios, so a documented section
	// without them would pass unseen if the two sets were not compared here.
	EXPECT_EQ(documented, std::set<std::string>(mine.begin(), mine.end()));
}

// ---- the exported functions -------------------------------------------------

TEST(CommandsDoc, TheExportedFunctionsAreTheModulesGplOnlyExports)
{
	std::set<std::string> documented;
	// Under this section a subsection heading has to be the bare function name, since it is
	// compared with the symbol's name as it stands.
	for (const auto &[section, sub] : commands_md().subsections)
		if (section == "Exported functions")
			documented.insert(sub);
	std::set<std::string> exported;
	// The test of s ends the loop at once when the weak symbols are null.
	for (const plat_kernel_symbol *s = __start_plat_ksymtab; s && s < __stop_plat_ksymtab; s++) {
		exported.insert(s->name);
		EXPECT_TRUE(s->gpl_only) << s->name;
	}
	EXPECT_EQ(documented, exported);
	// Two empty sets would also be equal, so the count makes sure that the table really was linked
	// in. It has to be raised along with a new export.
	EXPECT_EQ(exported.size(), 2u);
}

// ---- the examples -----------------------------------------------------------

TEST(CommandsDoc, TheCommandsExamplesRunInOrderOnTheHostModel)
{
	ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
	World w;
	auto transport = tavrik::HostTransport::open(host::create_process(0, "exampled"));
	ASSERT_TRUE(transport.ok());
	auto t = transport.take();
	// The client works through *t, so t is declared first and is destroyed after it.
	tavrik::Client client(*t);

	std::set<std::string> with_example;
	// One client and one World serve the whole run, so what an example changes is still in place
	// for the next; moving a section in the document changes the state its example starts from.
	for (const doc_examples::Example &e : doc_examples::examples()) {
		if (e.section.empty())
			continue; // before the commands: compiled, not run (it opens the real device)
		SCOPED_TRACE(e.section + ": the example at docs/commands.md:" + std::to_string(e.line));
		EXPECT_EQ(e.run(client, w.render_pid(), w.render_pid()), 0);
		with_example.insert(e.section);
	}
	// An example filed under a wrong heading does not count for its command, because the key is
	// the full heading with the number.
	for (const CommandFacts &c : kCommands)
		EXPECT_TRUE(with_example.count(std::string(c.name) + " (" + std::to_string(c.nr) + ")")) << c.name;
}

} // namespace
