// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/output.h"

#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>

namespace tavrik::io {

namespace {

constexpr int kMaxLinks = 40; // as many as the kernel follows in one walk

bool g_named_only = false; // Output::use_named_temporaries()

std::string uid_text(uid_t uid) { return "uid " + std::to_string(uid); }

// ---- The named temporaries a signal must not leave behind.

// A fixed table, since a signal handler may neither allocate nor lock: a
// command writes five files at most.  Rows are taken and given back with
// the signals held (SignalsHeld), so a handler sees each row whole.
struct Pending {
	std::atomic<bool> used; // false: a free row
	int dir;
	char name[NAME_MAX + 1];
};
Pending g_pending[8]; // zero: every row free

void remove_pending(int sig)
{
	for (Pending &p : g_pending)
		if (p.used.load())
			unlinkat(p.dir, p.name, 0);
	struct sigaction dfl {};
	dfl.sa_handler = SIG_DFL;
	sigaction(sig, &dfl, nullptr);
	raise(sig); // delivered, by default now, once the handler returns
}

// The handler, on every signal that ends the program by default.  A signal
// the program handles itself stays its own: `tavrik live` turns SIGINT and
// SIGTERM into the run's orderly end, which puts its files in place or
// removes them.  So does a sanitizer's fault handler, which reports the
// crash.
void catch_ending_signals()
{
	static bool done = false;
	if (done)
		return;
	done = true;
	auto catch_one = [](int sig) {
		struct sigaction old {};
		if (sigaction(sig, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
			return;
		struct sigaction sa {};
		sa.sa_handler = remove_pending;
		sigfillset(&sa.sa_mask);
		sigaction(sig, &sa, nullptr);
	};
	for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
			SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSYS})
		catch_one(sig);
	for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		catch_one(sig);
}

// The catchable signals, held back while a name is made, moved or removed,
// so that the table and the directory agree whenever a handler runs.
class SignalsHeld {
public:
	SignalsHeld()
	{
		sigset_t all;
		sigfillset(&all);
		pthread_sigmask(SIG_BLOCK, &all, &saved_);
	}
	~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
	SignalsHeld(const SignalsHeld &) = delete;
	SignalsHeld &operator=(const SignalsHeld &) = delete;

private:
	sigset_t saved_;
};

// ---- Names.

// Eight letters or digits that nobody can tell ahead.
std::string random_suffix()
{
	static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	unsigned char bytes[8];
	if (getrandom(bytes, sizeof(bytes), GRND_NONBLOCK) != static_cast<ssize_t>(sizeof(bytes))) {
		// The pool is not ready yet: O_EXCL still keeps a planted name
		// from being written through.
		static uint64_t count;
		timespec t;
		clock_gettime(CLOCK_MONOTONIC, &t);
		uint64_t mix = static_cast<uint64_t>(t.tv_nsec) * 0x9e3779b97f4a7c15ull ^
			       static_cast<uint64_t>(getpid()) << 32 ^ ++count;
		std::memcpy(bytes, &mix, sizeof(bytes));
	}
	std::string s;
	for (unsigned char b : bytes)
		s += kChars[b % (sizeof(kChars) - 1)];
	return s;
}

// Makes something under a random name beside `base` (`make` tried with a
// fresh name while the one it was given is taken).  False with errno.
template <class Make>
bool random_name(const std::string &base, std::string &name, Make &&make)
{
	for (int tries = 0; tries < 100; tries++) {
		name = base.substr(0, NAME_MAX - 13) + ".tmp-" + random_suffix();
		if (make(name))
			return true;
		if (errno != EEXIST)
			return false;
	}
	return false;
}

// "a/b/c" as the directory "a/b" and the name "c"; "c" as "." and "c"; "/c"
// as "/" and "c".  A path that ends in '/' has no name.
void split(const std::string &path, std::string &dir, std::string &name)
{
	size_t slash = path.rfind('/');
	dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
	name = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The kernel's rules for what may have been planted in a sticky
// world-writable directory (/tmp), whatever this machine's settings say:
// protected_symlinks (may_follow_link() in fs/namei.c) follows a link, and
// protected_fifos (may_create_in_sticky()) opens a FIFO to write, anywhere
// but there, and there when the caller or the directory's owner owns it.
bool may_use_planted(const struct stat &dir, const struct stat &file)
{
	if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
		return true;
	return file.st_uid == geteuid() || file.st_uid == dir.st_uid;
}

bool on_proc(int dir)
{
	struct statfs fs;
	return fstatfs(dir, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

bool read_link(int dir, const std::string &name, std::string &text)
{
	char buf[PATH_MAX];
	ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof(buf));
	if (n < 0)
		return false;
	if (static_cast<size_t>(n) == sizeof(buf)) {
		errno = ENAMETOOLONG;
		return false;
	}
	text.assign(buf, static_cast<size_t>(n));
	return true;
}

// 0, or the errno of the write that failed.
int write_all(int fd, const char *p, size_t n)
{
	while (n) {
		ssize_t w = ::write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return w < 0 ? errno : EIO;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return 0;
}

} // namespace

// ---- Destination

Destination::~Destination()
{
	if (dir_ >= 0)
		::close(dir_);
}

bool Destination::find(const std::string &path, std::string &err)
{
	path_ = path;
	if (path == "-") {
		kind_ = Kind::Stdout;
		if (fstat(STDOUT_FILENO, &st_) == 0)
			return true;
		err = std::string("standard output: ") + std::strerror(errno);
		return false;
	}
	std::string dir, name;
	split(path, dir, name);
	return walk(path, dir, name, err);
}

// Links are followed one by one, each held to may_follow(), and every
// directory on the way is opened by the kernel; the file found must be the
// one the kernel's own walk of the path finds.
bool Destination::walk(const std::string &path, std::string dir, std::string name, std::string &err)
{
	auto refuse = [&](const std::string &why) {
		err = path + ": " + why;
		return false;
	};
	auto failed = [&](int e) { return refuse(std::strerror(e)); };
	dir_ = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
	if (dir_ < 0)
		return failed(errno);
	struct stat kernel;
	const int kernel_err = fstatat(dir_, name.c_str(), &kernel, 0) == 0 ? 0 : errno;
	for (int links = 0;; links++) {
		if (name.empty() || name == "." || name == "..")
			return refuse("is a directory");
		struct stat st;
		if (fstatat(dir_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT)
				return failed(errno);
			kind_ = Kind::Create;
			if (fstat(dir_, &st_) != 0)
				return failed(errno);
			break;
		}
		if (S_ISDIR(st.st_mode))
			return refuse("is a directory");
		if (S_ISREG(st.st_mode)) {
			if (st.st_uid != geteuid())
				return refuse(std::string("not replaced: ") + (links ? "the file it leads to" : "the file") +
					      " is owned by " + uid_text(st.st_uid) + ", and this runs as " + uid_text(geteuid()));
			kind_ = Kind::Replace;
			st_ = st;
			break;
		}
		struct stat d;
		if (!S_ISLNK(st.st_mode)) {
			if (S_ISFIFO(st.st_mode)) {
				if (fstat(dir_, &d) != 0)
					return failed(errno);
				if (!may_use_planted(d, st))
					return refuse(std::string("not written: ") + (links ? "the FIFO it leads to is" : "a FIFO") +
						      " owned by " + uid_text(st.st_uid) + " in a sticky world-writable directory");
			}
			kind_ = Kind::Stream;
			st_ = st;
			break;
		}
		if (links == kMaxLinks)
			return failed(ELOOP);
		if (fstat(dir_, &d) != 0)
			return failed(errno);
		if (!may_use_planted(d, st))
			return refuse("not followed: a symbolic link owned by " + uid_text(st.st_uid) +
				      " in a sticky world-writable directory");
		if (on_proc(dir_)) {
			// A link of /proc (where /dev/stdout leads) names an open
			// file, not a path: the kernel follows it.  A stream is
			// written into through it; a regular file is looked up by
			// the path the link gives for it, as any other.
			struct stat t;
			if (fstatat(dir_, name.c_str(), &t, 0) != 0)
				return failed(errno);
			if (!S_ISREG(t.st_mode) && !S_ISDIR(t.st_mode)) {
				kind_ = Kind::Stream;
				through_proc_ = true;
				st_ = t;
				break;
			}
		}
		std::string text;
		if (!read_link(dir_, name, text))
			return failed(errno);
		split(text, dir, name);
		int next = openat(dir_, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
		if (next < 0)
			return failed(errno);
		::close(dir_);
		dir_ = next;
	}
	name_ = name;
	const bool same = kind_ == Kind::Create ? kernel_err == ENOENT
						: kernel_err == 0 && FileId::of(kernel) == FileId::of(st_);
	if (!same)
		return kernel_err && kernel_err != ENOENT ? failed(kernel_err) : refuse("changed while it was looked up");
	return true;
}

FileId Destination::file() const
{
	if ((kind_ == Kind::Replace || kind_ == Kind::Stdout) && S_ISREG(st_.st_mode))
		return FileId::of(st_);
	return {};
}

bool Destination::same_file(const Destination &o) const
{
	if (kind_ == Kind::Create && o.kind_ == Kind::Create)
		return FileId::of(st_) == FileId::of(o.st_) && name_ == o.name_;
	const FileId f = file();
	return f && f == o.file();
}

// ---- Output

void Output::use_named_temporaries(bool on) { g_named_only = on; }

Output::~Output() { discard(); }

std::string Output::label() const { return is_stdout() ? "standard output" : where_.path(); }

bool Output::open(const std::string &path, std::string &err)
{
	if (!where_.find(path, err))
		return false;
	switch (where_.kind_) {
	case Destination::Kind::Stdout:
		fd_ = STDOUT_FILENO;
		return true;
	case Destination::Kind::Stream: {
		// Into it as it is: no O_CREAT, no O_TRUNC (a stream has nothing
		// to cut), never as a controlling terminal; and still the file
		// looked up.
		const int follow = where_.through_proc_ ? 0 : O_NOFOLLOW;
		fd_ = openat(where_.dir_, where_.name_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | follow);
		struct stat st;
		if (fd_ < 0 || fstat(fd_, &st) != 0) {
			err = path + ": " + std::strerror(errno);
			return false;
		}
		if (FileId::of(st) != FileId::of(where_.st_)) {
			err = path + ": changed while it was looked up";
			return false;
		}
		return true;
	}
	default:
		return make_temporary(err);
	}
}

bool Output::make_temporary(std::string &err)
{
	const int dir = where_.dir_;
	if (!g_named_only) {
		fd_ = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
		// Named at commit() through AT_EMPTY_PATH (which needs
		// CAP_DAC_READ_SEARCH) or else /proc/self/fd.
		if (fd_ >= 0 && (faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0 || geteuid() == 0)) {
			unnamed_ = true;
			return true;
		}
		if (fd_ >= 0) {
			::close(fd_);
			fd_ = -1;
		} else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
			err = where_.path() + ": " + std::strerror(errno);
			return false;
		}
	}
	// The filesystem has no O_TMPFILE: a random name from the start.
	catch_ending_signals();
	SignalsHeld held;
	bool made = random_name(where_.name_, temp_, [&](const std::string &name) {
		fd_ = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
		return fd_ >= 0;
	});
	struct stat st;
	if (!made || fstat(fd_, &st) != 0) {
		err = where_.path() + ": " + std::strerror(errno);
		if (made)
			unlinkat(dir, temp_.c_str(), 0);
		temp_.clear();
		return false;
	}
	temp_id_ = FileId::of(st);
	for (int i = 0; i < static_cast<int>(std::size(g_pending)) && pending_ < 0; i++) {
		if (g_pending[i].used.load())
			continue;
		std::memcpy(g_pending[i].name, temp_.c_str(), temp_.size() + 1);
		g_pending[i].dir = dir;
		g_pending[i].used.store(true);
		pending_ = i;
	}
	return true;
}

void Output::fail(const std::string &why)
{
	if (failed_.empty())
		failed_ = why;
}

void Output::drain(std::string &buf, bool now)
{
	if (!now && buf.size() < (size_t(1) << 16))
		return;
	if (mem_) {
		mem_->append(buf);
	} else if (fd_ >= 0 && failed_.empty() && !buf.empty()) {
		if (is_stdout())
			std::fflush(stdout); // after what stdio put there first
		if (int e = write_all(fd_, buf.data(), buf.size()))
			failed_ = std::strerror(e);
	}
	buf.clear();
}

bool Output::commit(std::string &err)
{
	if (mem_)
		return true;
	if (fd_ < 0 && !is_stdout()) {
		err = label() + ": not open";
		return false;
	}
	if (!failed_.empty()) {
		err = label() + ": " + failed_;
		discard();
		return false;
	}
	bool ok = true;
	switch (where_.kind_) {
	case Destination::Kind::Stdout:
		fd_ = -1;
		return true;
	case Destination::Kind::Stream:
		ok = ::close(fd_) == 0;
		fd_ = -1;
		if (!ok)
			err = label() + ": " + std::strerror(errno);
		return ok;
	default:
		ok = place(err);
		discard();
		return ok;
	}
}

bool Output::link_unnamed(const std::string &name)
{
	if (linkat(fd_, "", where_.dir_, name.c_str(), AT_EMPTY_PATH) == 0)
		return true;
	if (errno == EEXIST)
		return false;
	const std::string self = "/proc/self/fd/" + std::to_string(fd_);
	return linkat(AT_FDCWD, self.c_str(), where_.dir_, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

bool Output::named_is_ours() const
{
	struct stat st;
	return !temp_.empty() && fstatat(where_.dir_, temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
	       FileId::of(st) == temp_id_;
}

// Gives the file its name.  Whatever is at the name now is looked at
// again: it may have come or changed while the report was written.
bool Output::place(std::string &err)
{
	auto failed = [&](const std::string &why) {
		err = label() + ": " + why;
		return false;
	};
	const int dir = where_.dir_;
	const char *name = where_.name_.c_str();
	if (where_.kind_ == Destination::Kind::Replace && fchmod(fd_, where_.st_.st_mode & 0777) != 0)
		return failed(std::strerror(errno));
	if (!unnamed_) { // what the filesystem says at the close, before the file is put anywhere
		const int fd = fd_;
		fd_ = -1;
		if (::close(fd) != 0)
			return failed(std::strerror(errno));
	}
	SignalsHeld held;
	for (int tries = 0; tries < 3; tries++) { // a try more for each name taken meanwhile
		struct stat there;
		if (fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) != 0) {
			if (errno != ENOENT)
				return failed(std::strerror(errno));
			// Nothing there: a name given this way replaces nothing
			// that comes meanwhile.
			if (!unnamed_ && !named_is_ours())
				return failed("the temporary file " + temp_ + " was moved while it was written");
			bool named = unnamed_ ? link_unnamed(where_.name_)
					      : renameat2(dir, temp_.c_str(), dir, name, RENAME_NOREPLACE) == 0;
			if (!named && !unnamed_ && errno == EINVAL) // a filesystem without RENAME_NOREPLACE
				named = renameat(dir, temp_.c_str(), dir, name) == 0;
			if (named) {
				temp_.clear();
				return true;
			}
			if (errno == EEXIST)
				continue;
			return failed(std::strerror(errno));
		}
		if (S_ISDIR(there.st_mode))
			return failed("is a directory");
		if (there.st_uid != geteuid())
			return failed("not replaced: what is there now is owned by " + uid_text(there.st_uid) +
				      ", and this runs as " + uid_text(geteuid()));
		// Over what is there: a rename() from a name of the file's own.
		if (unnamed_) {
			if (!random_name(where_.name_, temp_, [&](const std::string &n) { return link_unnamed(n); }))
				return failed(std::strerror(errno));
			struct stat st;
			if (fstat(fd_, &st) != 0)
				return failed(std::strerror(errno));
			temp_id_ = FileId::of(st);
		} else if (!named_is_ours()) {
			return failed("the temporary file " + temp_ + " was moved while it was written");
		}
		if (renameat(dir, temp_.c_str(), dir, name) != 0)
			return failed(std::strerror(errno));
		temp_.clear();
		return true;
	}
	return failed(std::strerror(EEXIST));
}

// Closes what is open and removes the named temporary, if there is one
// still (a run that failed, or an Output dropped before its commit()).
void Output::discard()
{
	if (fd_ >= 0 && !is_stdout())
		::close(fd_);
	fd_ = -1;
	if (temp_.empty() && pending_ < 0)
		return;
	SignalsHeld held;
	if (named_is_ours())
		unlinkat(where_.dir_, temp_.c_str(), 0);
	temp_.clear();
	if (pending_ >= 0)
		g_pending[pending_].used.store(false);
	pending_ = -1;
}

} // namespace tavrik::io
