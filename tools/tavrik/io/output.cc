// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tavrik::io {

Output::~Output()
{
	if (f_ && f_ != stdout) {
		std::fclose(f_);
		if (!tmp_.empty())
			std::remove(tmp_.c_str());
	}
}

bool Output::open(const std::string &path, std::string &err)
{
	path_ = path;
	if (path == "-") {
		f_ = stdout;
		return true;
	}
	struct stat st;
	if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
		if (S_ISDIR(st.st_mode)) {
			err = path + ": is a directory";
			return false;
		}
		f_ = std::fopen(path.c_str(), "wb");
		if (!f_) {
			err = path + ": " + std::strerror(errno);
			return false;
		}
		return true;
	}
	// Through a symbolic link to a file: that file is the one replaced.
	char real[PATH_MAX];
	std::string target = path;
	struct stat lst;
	if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode) && ::realpath(path.c_str(), real))
		target = real;
	path_ = target;
	tmp_ = target + ".tmp-" + std::to_string(getpid());
	f_ = std::fopen(tmp_.c_str(), "wb");
	if (!f_) {
		err = path + ": " + std::strerror(errno);
		return false;
	}
	return true;
}

void Output::drain(std::string &buf, bool now)
{
	if (!now && buf.size() < (size_t(1) << 16))
		return;
	if (mem_)
		mem_->append(buf);
	else if (f_ && !buf.empty() && std::fwrite(buf.data(), 1, buf.size(), f_) != buf.size())
		ok_ = false;
	buf.clear();
}

bool Output::commit(std::string &err)
{
	if (mem_)
		return true;
	if (!f_)
		return false;
	bool ok = ok_ && std::fflush(f_) == 0;
	if (f_ == stdout) {
		if (!ok)
			err = "standard output: write failed";
		return ok;
	}
	ok = std::fclose(f_) == 0 && ok;
	f_ = nullptr;
	if (tmp_.empty()) {
		if (!ok)
			err = path_ + ": write failed";
		return ok;
	}
	if (ok && std::rename(tmp_.c_str(), path_.c_str()) != 0) {
		err = path_ + ": " + std::strerror(errno);
		std::remove(tmp_.c_str());
		return false;
	}
	if (!ok) {
		err = path_ + ": write failed";
		std::remove(tmp_.c_str());
	}
	return ok;
}

} // namespace tavrik::io
