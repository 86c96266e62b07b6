// SPDX-License-Identifier: GPL-2.0
//
// Where the tools write (io/output.h).  They run as root, often in /tmp:
// a link is followed, and a FIFO written into, only where the kernel's
// protected_symlinks and protected_fifos rules let the caller, only the
// caller's own files are replaced, a report
// has no name until it is whole, and a failed write says which file and
// why.  The cases with another user's files and links make them as root
// (uid 65534 owns them) and are skipped, saying so, when run unprivileged.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/io/output.h"

namespace {

using tavrik::fixtures::slurp;
using tavrik::io::Output;

constexpr uid_t kOther = 65534;

// A directory of the case's own, removed at its end.
struct Scratch {
	std::string path;
	Scratch()
	{
		std::string t = ::testing::TempDir() + "/output-XXXXXX";
		path = mkdtemp(t.data());
	}
	~Scratch() { std::filesystem::remove_all(path); }
	std::string operator/(const std::string &name) const { return path + "/" + name; }
};

void put(const std::string &path, const std::string &bytes, mode_t mode = 0644, uid_t owner = 0)
{
	FILE *f = std::fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr) << path;
	std::fwrite(bytes.data(), 1, bytes.size(), f);
	std::fclose(f);
	ASSERT_EQ(chmod(path.c_str(), mode), 0);
	if (owner) {
		ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
	}
}

void link_as(const std::string &target, const std::string &at, uid_t owner)
{
	ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
	if (owner) {
		ASSERT_EQ(lchown(at.c_str(), owner, static_cast<gid_t>(-1)), 0);
	}
}

std::vector<std::string> names_in(const std::string &dir)
{
	std::vector<std::string> v;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		v.push_back(e.path().filename());
	std::sort(v.begin(), v.end());
	return v;
}

// `bytes` through an Output at `path`, put in place; false with its message.
bool write_report(const std::string &path, const std::string &bytes, std::string &err)
{
	Output out;
	if (!out.open(path, err))
		return false;
	std::string buf = bytes;
	out.drain(buf, true);
	return out.commit(err);
}

// The case the tools were found replacing another user's file in: root,
// a report path in /tmp that another user made a link.  Every link of the
// way is held to the rule, and a file is replaced only when root owns it.
TEST(Output, FollowsLinksAsTheKernelWouldAndReplacesOnlyTheCallersFiles)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the cases make files and links of another user (uid 65534)";
	Scratch d;
	// /tmp as it is (sticky, world-writable, root's), and one of another
	// user's own.
	const std::string tmp = d / "tmp", theirs = d / "their-tmp";
	ASSERT_EQ(mkdir(tmp.c_str(), 0), 0);
	ASSERT_EQ(chmod(tmp.c_str(), 01777), 0);
	ASSERT_EQ(mkdir(theirs.c_str(), 0), 0);
	ASSERT_EQ(chmod(theirs.c_str(), 01777), 0);
	ASSERT_EQ(chown(theirs.c_str(), kOther, static_cast<gid_t>(-1)), 0);
	const std::string own = d / "own", victim = d / "victim", their_file = tmp + "/theirs.json";
	put(own, "own", 0600);
	put(victim, "victim", 0644, kOther);
	put(their_file, "theirs", 0644, kOther);
	link_as(victim, tmp + "/evil", kOther);
	link_as(own, tmp + "/evil-to-root", kOther);
	link_as(tmp + "/evil", d / "chain", 0);
	link_as(own, tmp + "/mine", 0);
	link_as(own, theirs + "/owners", kOther);
	link_as(victim, d / "to-victim", 0);
	link_as(d / "new.json", d / "dangling", 0);

	const std::string not_followed = "not followed: a symbolic link owned by uid 65534 in a sticky world-writable directory";
	struct Case {
		const char *name;
		std::string path;
		std::string error; // empty: written, into `file`
		std::string file;
	};
	const Case cases[] = {
		{"another user's link in /tmp", tmp + "/evil", not_followed, victim},
		{"another user's link in /tmp, to a file of root's", tmp + "/evil-to-root", not_followed, own},
		{"root's link to another user's link in /tmp", d / "chain", not_followed, victim},
		{"root's own link in /tmp", tmp + "/mine", "", own},
		{"a link of the sticky directory's owner", theirs + "/owners", "", own},
		{"root's link to another user's file", d / "to-victim",
		 "not replaced: the file it leads to is owned by uid 65534, and this runs as uid 0", victim},
		{"another user's file in /tmp", their_file, "not replaced: the file is owned by uid 65534, and this runs as uid 0",
		 their_file},
		{"root's link to a file not there yet", d / "dangling", "", d / "new.json"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		struct stat before {}, after {}, link {};
		const bool existed = stat(c.file.c_str(), &before) == 0;
		const std::string bytes = existed ? slurp(c.file) : "";
		std::string err;
		const bool ok = write_report(c.path, c.name, err);
		ASSERT_EQ(stat(c.file.c_str(), &after), c.error.empty() || existed ? 0 : -1);
		if (c.error.empty()) {
			EXPECT_TRUE(ok) << err;
			EXPECT_EQ(slurp(c.file), c.name);
			ASSERT_EQ(lstat(c.path.c_str(), &link), 0);
			EXPECT_TRUE(S_ISLNK(link.st_mode)) << "the link stays";
			if (existed) {
				EXPECT_EQ(after.st_mode, before.st_mode) << "the replaced file keeps its permissions";
			}
		} else {
			EXPECT_FALSE(ok);
			EXPECT_EQ(err, c.path + ": " + c.error);
			EXPECT_EQ(slurp(c.file), bytes);
			EXPECT_EQ(after.st_uid, before.st_uid);
			EXPECT_EQ(after.st_ino, before.st_ino);
		}
	}
	EXPECT_EQ(names_in(tmp), (std::vector<std::string>{"evil", "evil-to-root", "mine", "theirs.json"}))
		<< "nothing left beside the files";
}

// A FIFO is written into as it is, but one in a sticky world-writable
// directory only where the kernel's protected_fifos rule would let the
// caller open it: its owner is the caller or the directory's owner.  (Root
// wrote into another user's FIFO in /tmp, handing it the report.)
TEST(Output, WritesIntoAFifoOnlyWhereTheKernelWould)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: the cases make FIFOs of another user (uid 65534)";
	Scratch d;
	const std::string tmp = d / "tmp", theirs = d / "their-tmp";
	for (const std::string &dir : {tmp, theirs}) {
		ASSERT_EQ(mkdir(dir.c_str(), 0), 0);
		ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
	}
	ASSERT_EQ(chown(theirs.c_str(), kOther, static_cast<gid_t>(-1)), 0);
	auto fifo = [](const std::string &path, uid_t owner) {
		ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
		ASSERT_EQ(chown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
	};
	fifo(tmp + "/theirs", kOther);
	fifo(tmp + "/mine", 0);
	fifo(theirs + "/owners", kOther);
	fifo(d / "theirs-elsewhere", kOther);
	link_as(tmp + "/theirs", d / "to-theirs", 0);
	const struct {
		const char *name;
		std::string path, fifo;
		const char *error; // empty: written into
	} cases[] = {
		{"another user's FIFO in /tmp", tmp + "/theirs", tmp + "/theirs",
		 "not written: a FIFO owned by uid 65534 in a sticky world-writable directory"},
		{"root's link to it", d / "to-theirs", tmp + "/theirs",
		 "not written: the FIFO it leads to is owned by uid 65534 in a sticky world-writable directory"},
		{"root's own FIFO in /tmp", tmp + "/mine", tmp + "/mine", ""},
		{"a FIFO of the sticky directory's owner", theirs + "/owners", theirs + "/owners", ""},
		{"another user's FIFO outside a sticky directory", d / "theirs-elsewhere", d / "theirs-elsewhere", ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		// A reader first, so that a write does not wait for one.
		const int reader = ::open(c.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
		ASSERT_GE(reader, 0) << std::strerror(errno);
		std::string err;
		const bool ok = write_report(c.path, c.name, err);
		char buf[256];
		const ssize_t n = ::read(reader, buf, sizeof(buf));
		::close(reader);
		if (*c.error) {
			EXPECT_FALSE(ok);
			EXPECT_EQ(err, c.path + ": " + c.error);
			EXPECT_LE(n, 0) << "nothing written into it";
		} else {
			EXPECT_TRUE(ok) << err;
			EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), c.name);
		}
	}
}

// Until commit() the report has no name, or where the filesystem has no
// O_TMPFILE a random one made with O_EXCL: nothing planted at a name is
// written through (a run once wrote through a link at "out.json.tmp-PID"),
// and a run that ends at any point before leaves the old file and nothing
// else.  Each case is a child process that ends as the case says.
TEST(Output, TheReportHasNoNameUntilItIsWholeAndAnEndLeavesNothing)
{
	Scratch d;
	const std::string out = d / "out.json", victim = d / "victim";
	put(victim, "victim");
	enum class End { Commit, Kill, Term, Failed, Dropped };
	struct Case {
		const char *name;
		bool named;
		End end;
	};
	const Case cases[] = {
		{"put in place", false, End::Commit},
		{"SIGKILL while written", false, End::Kill},
		{"SIGTERM while written", false, End::Term},
		{"the content failed", false, End::Failed},
		{"named: put in place", true, End::Commit},
		{"named: SIGTERM while written", true, End::Term},
		{"named: the content failed", true, End::Failed},
		{"named: the Output dropped before its commit", true, End::Dropped},
	};
	const std::string report(300000, 'r');
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		put(out, "old");
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			const std::string planted = out + ".tmp-" + std::to_string(getpid());
			if (symlink(victim.c_str(), planted.c_str()) != 0)
				_exit(10);
			Output::use_named_temporaries(c.named);
			{
				Output o;
				std::string err, buf = report;
				if (!o.open(out, err))
					_exit(11);
				o.drain(buf, true);
				// While it is written: no name beside the old file
				// and the plant, or one random name.
				std::vector<std::string> names = names_in(d.path);
				if (names.size() != (c.named ? 4u : 3u))
					_exit(12);
				switch (c.end) {
				case End::Commit:
					_exit(o.commit(err) ? 0 : 13);
				case End::Kill:
					raise(SIGKILL);
					break;
				case End::Term:
					raise(SIGTERM);
					break;
				case End::Failed:
					o.fail("a frame could not be read back");
					_exit(o.commit(err) || err != out + ": a frame could not be read back" ? 14 : 0);
				case End::Dropped:
					break;
				}
			}
			_exit(c.end == End::Dropped ? 0 : 15);
		}
		int st = 0;
		ASSERT_EQ(waitpid(child, &st, 0), child);
		if (c.end == End::Kill || c.end == End::Term) {
			ASSERT_TRUE(WIFSIGNALED(st)) << st;
			EXPECT_EQ(WTERMSIG(st), c.end == End::Kill ? SIGKILL : SIGTERM) << "the signal still ends the run";
		} else {
			ASSERT_TRUE(WIFEXITED(st));
			EXPECT_EQ(WEXITSTATUS(st), 0);
		}
		const std::string planted = "out.json.tmp-" + std::to_string(child);
		EXPECT_EQ(names_in(d.path), (std::vector<std::string>{"out.json", planted, "victim"}));
		EXPECT_EQ(slurp(out), c.end == End::Commit ? report : "old");
		EXPECT_EQ(slurp(victim), "victim") << "written through the planted link";
		unlink((d / planted).c_str());
	}
}

// A full filesystem: the write's own reason with the file, and the file
// that was there is left as it was, with nothing beside it.
TEST(Output, AFullFilesystemLeavesTheFileThatWasThere)
{
	if (geteuid() != 0)
		GTEST_SKIP() << "needs root: a small tmpfs is mounted for it";
	// In a mount namespace of this process's own, gone when it ends.
	if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
		GTEST_SKIP() << "no mount namespace of its own here: " << std::strerror(errno);
	Scratch d;
	const std::string small = d / "small";
	ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
	if (mount("tavrik-test", small.c_str(), "tmpfs", 0, "size=64k") != 0)
		GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
	const std::string path = small + "/report.json";
	put(path, "old");
	std::string err;
	EXPECT_FALSE(write_report(path, std::string(1 << 20, 'r'), err));
	EXPECT_EQ(err, path + ": No space left on device");
	EXPECT_EQ(slurp(path), "old");
	EXPECT_EQ(names_in(small), std::vector<std::string>{"report.json"});
	umount2(small.c_str(), MNT_DETACH);
}

} // namespace
