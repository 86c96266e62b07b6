// SPDX-License-Identifier: GPL-2.0
//
// `conformance unload N KO` and `conformance force-unload KO`: the
// module's exit under load, in the VM that /init has loaded the module in
// (the test module, which calls its exports, already unloaded).
#ifndef TAVRIK_CONFORMANCE_UNLOAD_H
#define TAVRIK_CONFORMANCE_UNLOAD_H

namespace conformance {

// N rounds of loading KO (tavrik.ko), a daemon's commands and unloading,
// while the storm's threads wake, yield, are born and exit throughout and
// the daemon keeps opening the device, loaded or not.  Closes with
// "unload: N passed, M failed"; 0 when all passed.  Leaves the module
// unloaded.
int unload_main(long rounds, const char *ko);

// rmmod -f while a daemon holds the device open: refused where the kernel
// does not force unloads, else the module's exit finishes once the daemon,
// answered ENXIO, has closed the device.  Then the module loads, serves and
// unloads once more.  Closes with "force-unload: N passed, M failed".  A
// forced unload taints the kernel and turns lockdep off: run it last.
int force_unload_main(const char *ko);

} // namespace conformance

#endif
