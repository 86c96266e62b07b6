// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/err_name.h"

#include <cstring>

namespace tavrik::io {

std::string err_name(int err)
{
	if (err == 0)
		return "0";
	const char *name = err < 0 ? strerrorname_np(-err) : nullptr;
	if (!name)
		return std::to_string(err);
	std::string s = "-";
	s += name; // (not "-" + std::string: GCC 12 warns falsely at -O3)
	return s;
}

std::string result_name(int err) { return err == 0 ? "ok" : err_name(err); }

} // namespace tavrik::io
