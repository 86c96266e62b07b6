// SPDX-License-Identifier: GPL-2.0
//
// A value for every task id a kernel gives (0 to kMaxPid), in pages made
// when an id of theirs is first set: a table that cannot fill, so that no
// row a trace gives is ever dropped for want of room, whatever the trace
// holds.  A trace that names ids all over the id space makes at most every
// page (kMaxPid + 1 values); one of a few thousand threads makes a few.
#ifndef TAVRIK_TOOLS_TRACE_ID_TABLE_H
#define TAVRIK_TOOLS_TRACE_ID_TABLE_H

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "tools/tavrik/trace/event.h"

namespace tavrik::trace {

template <class T> class IdTable {
public:
	static constexpr size_t kPageBits = 12;
	static constexpr size_t kPage = size_t(1) << kPageBits;
	static constexpr size_t kPages = (static_cast<size_t>(kMaxPid) >> kPageBits) + 1;

	// The value of `id`, or null when none was set (or the id is beyond
	// what a kernel gives).
	const T *find(pid_t id) const
	{
		if (!in_range(id))
			return nullptr;
		const Page *p = pages_.empty() ? nullptr : pages_[page_of(id)].get();
		return p && p->set[slot_of(id)] ? &p->values[slot_of(id)] : nullptr;
	}
	T *find(pid_t id) { return const_cast<T *>(static_cast<const IdTable &>(*this).find(id)); }
	// The value of `id`, a new T when none was set; null for an id beyond
	// what a kernel gives.
	T *get(pid_t id)
	{
		if (!in_range(id))
			return nullptr;
		if (pages_.empty())
			pages_.resize(kPages);
		std::unique_ptr<Page> &p = pages_[page_of(id)];
		if (!p)
			p = std::make_unique<Page>();
		if (!p->set[slot_of(id)]) {
			p->set[slot_of(id)] = true;
			size_++;
		}
		return &p->values[slot_of(id)];
	}
	size_t size() const { return size_; } // ids set

private:
	struct Page {
		T values[kPage]{};
		bool set[kPage]{};
	};
	static bool in_range(pid_t id) { return id >= 0 && id <= kMaxPid; }
	static size_t page_of(pid_t id) { return static_cast<size_t>(id) >> kPageBits; }
	static size_t slot_of(pid_t id) { return static_cast<size_t>(id) & (kPage - 1); }

	std::vector<std::unique_ptr<Page>> pages_; // kPages once the first id is set
	size_t size_ = 0;
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_ID_TABLE_H
