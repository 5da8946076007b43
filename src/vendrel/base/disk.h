// What kind of disk a file lies on, as far as it matters for reading many files at once: only
// a physical rotating disk is read one file at a time, since parallel reads there only make
// the head seek. Answers come from Linux's sysfs (disk_linux.cpp); a tree in memory or over
// the network has no block device and so is never on a rotating disk. The functions only
// read files and touch nothing shared: any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace vendrel {

// Whether the block device `device` (the st_dev of a file on it) is a physical rotating disk,
// judged from SYSFS/dev/block/MAJOR:MINOR (a partition by its disk):
// - a device-mapper or md device (it has members in `slaves/`) is rotating exactly when one
//   of its members is;
// - any other device under SYSFS/devices/virtual (loop, zram, nbd, ...) is not;
// - a disk attached through a virtual bus or a paravirtual driver (virtio, Xen, Hyper-V's
//   VMBus, VMware's pvscsi) or one that names a hypervisor as its vendor or model (QEMU,
//   VMware, Msft, VBOX) is not, whatever its queue says: virtual disks commonly report
//   rotational = 1 whatever backs them;
// - any other disk is when its queue/rotational holds "1".
// False when the device is not found.
bool IsRotationalDevice(dev_t device, const std::string& sysfs = "/sys");

// Whether the file or directory at `path` lies on a physical rotating disk; false when its
// status cannot be read.
bool OnRotationalDisk(const std::string& path);

}  // namespace vendrel
