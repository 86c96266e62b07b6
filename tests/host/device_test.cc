// SPDX-License-Identifier: GPL-2.0
// The misc device path: node permissions, name resolution, and open, ioctl
// and release through the registered file operations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host.h"

namespace {

// Registers one misc device whose handlers do little but note each call in g_calls, then drives it
// by name through the host's open, ioctl and close and checks what arrived. Nothing here resets
// g_calls: the permission test compares counts before and after each open, while the ioctl test
// expects absolute counts and so must start with g_calls at zero. The fixture registers g_misc
// before each test body, which works only while the name is not yet registered.
struct Calls {
	int opens = 0;
	int releases = 0;
	int ioctls = 0;
	task_struct *ioctl_current = nullptr;
	bool ioctl_atomic = true;
	unsigned int cmd = 0;
	unsigned long arg = 0;
} g_calls;

int test_open(inode *, file *)
{
	g_calls.opens++;
	return 0;
}
int test_release(inode *, file *)
{
	g_calls.releases++;
	return 0;
}
// Doubles the word at arg and, even on success, returns an error code. The caller can thus check
// two things apart: the data made the round trip, and the handler's result was passed through.
long test_ioctl(file *, unsigned int cmd, unsigned long arg)
{
	g_calls.ioctls++;
	g_calls.ioctl_current = plat_current();
	g_calls.ioctl_atomic = host::in_atomic();
	g_calls.cmd = cmd;
	g_calls.arg = arg;
	// A handler may sleep: copy the argument's first word back doubled.
	unsigned long v = 0;
	if (plat_copy_from_user(&v, arg, sizeof(v)))
		return -EFAULT;
	v *= 2;
	if (plat_copy_to_user(arg, &v, sizeof(v)))
		return -EFAULT;
	return -ESRCH;
}

const plat_file_operations kFops = {nullptr, test_ioctl, test_open, test_release};
plat_miscdevice g_misc = {PLAT_MISC_DYNAMIC_MINOR, "qv_test", &kFops, nullptr};

class HostDevice : public ::testing::Test {
protected:
	void SetUp() override { ASSERT_EQ(plat_misc_register(&g_misc), 0); }
};

TEST_F(HostDevice, NodePermissionsAgainstTheOpenersCreds)
{
	struct Case {
		const char *name;
		unsigned int node_uid, node_gid, mode;
		unsigned int uid, gid;
		int want;
	};
	// Every open asks for both read and write, so one missing bit refuses it: in 0662 the others
	// digit 2 lacks read. Only one digit is consulted: with 0066 the owner gets digit 0 and is
	// refused, though others would get 6.
	const std::vector<Case> cases = {
		{"root opens the default node", 0, 0, 0600, 0, 0, 0},
		{"root passes any mode", 0, 0, 0000, 0, 0, 0},
		{"other user, default node", 0, 0, 0600, 1000, 1000, -EACCES},
		{"owner with rw", 1000, 1000, 0600, 1000, 2000, 0},
		{"owner read-only", 1000, 1000, 0400, 1000, 1000, -EACCES},
		{"group with rw", 0, 1000, 0660, 2000, 1000, 0},
		{"group read-only", 0, 1000, 0640, 2000, 1000, -EACCES},
		{"others with rw", 0, 0, 0666, 5, 5, 0},
		{"others write-only", 0, 0, 0662, 5, 5, -EACCES},
		{"owner bits decide for the owner", 1000, 1000, 0066, 1000, 1000, -EACCES},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		host::set_device_node(c.node_uid, c.node_gid, c.mode);
		task_struct *t = host::create_process(0, "opener");
		host::set_creds(t, c.uid, c.gid);
		host::Current as(t);
		host::OpenFile *f = nullptr;
		// The counter runs on across the cases, so only its growth in this round counts.
		int opens = g_calls.opens;
		EXPECT_EQ(host::open_device("/dev/qv_test", &f), c.want);
		EXPECT_EQ(f != nullptr, c.want == 0);
		EXPECT_EQ(g_calls.opens - opens, c.want == 0 ? 1 : 0) << "a refused open never reaches the driver";
		// After a refused open f is still null, so close has to accept null.
		host::close(f);
	}
}

TEST_F(HostDevice, NamesResolveAndIoctlRunsTheFopsInProcessContext)
{
	host::OpenFile *f = nullptr;
	EXPECT_EQ(host::open_device("/dev/nothing", &f), -ENOENT);
	EXPECT_EQ(host::open_device("/dev/", &f), -ENOENT);
	EXPECT_EQ(host::open_device("/tmp/qv_test", &f), -ENOENT);
	EXPECT_EQ(f, nullptr);
	EXPECT_NE(g_misc.minor, PLAT_MISC_DYNAMIC_MINOR) << "a dynamic minor is allocated";

	task_struct *d = host::create_process(0, "perfd");
	unsigned long addr = host::user_map(d, 8);
	unsigned long v = 21;
	ASSERT_TRUE(host::user_write(d, addr, &v, sizeof(v)));
	{
		host::Current as(d);
		// The bare name resolves as well as the full /dev path. The open and both ioctls run with
		// d as the current task, which the handler records and whose mapping holds addr.
		ASSERT_EQ(host::open_device("qv_test", &f), 0);
		EXPECT_EQ(host::ioctl(f, 0xc0087801u, addr), -ESRCH) << "the handler's result comes back unchanged";
		EXPECT_EQ(host::compat_ioctl(f, 0xc0087801u, addr), -ENOTTY);
	}
	EXPECT_EQ(g_calls.ioctls, 1) << "compat_ioctl never reaches the driver";
	EXPECT_EQ(g_calls.ioctl_current, d);
	EXPECT_FALSE(g_calls.ioctl_atomic);
	EXPECT_EQ(g_calls.cmd, 0xc0087801u);
	EXPECT_EQ(g_calls.arg, addr);
	ASSERT_TRUE(host::user_read(d, addr, &v, sizeof(v)));
	EXPECT_EQ(v, 42u);
	host::close(f);
	EXPECT_EQ(g_calls.opens, 1);
	EXPECT_EQ(g_calls.releases, 1);
	// The fixture already registered this device, so a second registration is refused.
	EXPECT_EQ(plat_misc_register(&g_misc), -EBUSY);
}

TEST(HostModule, UnloadOfAModuleNotLoadedFindsNone)
{
	EXPECT_FALSE(host::module_loaded());
	EXPECT_EQ(host::unload_module(), -ENOENT);
}

} // namespace
