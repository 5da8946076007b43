// Which disks count as physical rotating disks, against a made-up sysfs tree laid out as
// the kernel lays it out for each kind of device.
#include "vendrel/base/disk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>

#include "support/run.h"

namespace vendrel {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

void Link(const std::string& target, const std::string& path) {
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

TEST(RotationalDisk, EachKindOfDevice) {
  TempDir sys;
  const std::string pci = "devices/pci0000:00/";
  // Physical disks: a spinning SATA disk with a partition, a solid-state NVMe disk with one.
  WriteFile(sys / (pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/queue/rotational"),
            "1\n");
  WriteFile(sys / (pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/vendor"), "ATA     \n");
  WriteFile(sys / (pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1/partition"),
            "1\n");
  WriteFile(sys / (pci + "0000:00:1d.0/nvme/nvme0/nvme0n1/queue/rotational"), "0\n");
  WriteFile(sys / (pci + "0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2/partition"), "2\n");
  // Virtual disks that call themselves rotational.
  WriteFile(sys / (pci + "0000:00:02.0/virtio1/block/vda/queue/rotational"), "1\n");
  WriteFile(sys / (pci + "0000:00:02.0/virtio1/block/vda/vda1/partition"), "1\n");
  WriteFile(sys / "devices/vbd-51712/block/xvda/queue/rotational", "1\n");
  WriteFile(sys / "devices/LNXSYSTM:00/LNXSYBUS:00/ACPI0004:00/VMBUS:00/f8b3781a-1e82/host2/"
                  "target2:0:0/2:0:0:0/block/sdb/queue/rotational",
            "1\n");
  // VMware's paravirtual SCSI: only the controller's driver tells.
  const std::string pvscsi = pci + "0000:00:15.0/0000:03:00.0";
  WriteFile(sys / (pvscsi + "/host1/target1:0:0/1:0:0:0/block/sdc/queue/rotational"), "1\n");
  WriteFile(sys / "bus/pci/drivers/vmw_pvscsi/.keep", "");
  Link("../../../../bus/pci/drivers/vmw_pvscsi", sys / (pvscsi + "/driver"));
  // A disk emulated by the hypervisor on an ordinary controller: its vendor says so.
  const std::string qemu = pci + "0000:00:1f.2/ata2/host3/target3:0:0/3:0:0:0";
  WriteFile(sys / (qemu + "/block/sdd/queue/rotational"), "1\n");
  WriteFile(sys / (qemu + "/vendor"), "ATA     \n");
  WriteFile(sys / (qemu + "/model"), "QEMU HARDDISK   \n");
  Link("../../../3:0:0:0", sys / (qemu + "/block/sdd/device"));
  Link("../../../0:0:0:0",
       sys / (pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/device"));
  // Devices of the kernel's own: loop, zram; device-mapper over the spinning partition, over
  // the virtual disk, and md over both the solid-state and the spinning disk.
  WriteFile(sys / "devices/virtual/block/loop0/queue/rotational", "1\n");
  WriteFile(sys / "devices/virtual/block/zram0/queue/rotational", "0\n");
  WriteFile(sys / "devices/virtual/block/dm-0/queue/rotational", "0\n");
  WriteFile(sys / "devices/virtual/block/dm-1/queue/rotational", "1\n");
  WriteFile(sys / "devices/virtual/block/md0/queue/rotational", "0\n");
  WriteFile(sys / "devices/virtual/block/md1/queue/rotational", "1\n");
  WriteFile(sys / "devices/virtual/block/dm-2/queue/rotational", "1\n");
  const std::string virt = sys / "devices/virtual/block/";
  ASSERT_EQ(::mkdir((virt + "dm-0/slaves").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((virt + "dm-1/slaves").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((virt + "md0/slaves").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((virt + "md1/slaves").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((virt + "dm-2/slaves").c_str(), 0755), 0);
  Link("../../../../../" + pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1",
       virt + "dm-0/slaves/sda1");
  Link("../../../../../" + pci + "0000:00:02.0/virtio1/block/vda/vda1", virt + "dm-1/slaves/vda1");
  Link("../../../../../" + pci + "0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2",
       virt + "md0/slaves/nvme0n1p2");
  Link("../../../../../" + pci + "0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2",
       virt + "md1/slaves/nvme0n1p2");
  Link("../../../../../" + pci + "0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda",
       virt + "md1/slaves/sda");
  Link("../../dm-1", virt + "dm-2/slaves/dm-1");  // dm over dm over the virtual disk
  WriteFile(sys / "devices/odd/size", "0\n");
  ASSERT_EQ(::mkdir((sys / "dev").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((sys / "dev/block").c_str(), 0755), 0);

  const struct {
    const char* name;
    const char* target;  // below SYSFS/devices
    unsigned major, minor;
    bool rotational;
  } rows[] = {
      {"spinning disk", "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda", 8,
       0, true},
      {"its partition",
       "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0/block/sda/sda1", 8, 1, true},
      {"solid-state disk", "pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1", 259, 0, false},
      {"its partition", "pci0000:00/0000:00:1d.0/nvme/nvme0/nvme0n1/nvme0n1p2", 259, 2, false},
      {"virtio disk", "pci0000:00/0000:00:02.0/virtio1/block/vda", 254, 0, false},
      {"virtio partition", "pci0000:00/0000:00:02.0/virtio1/block/vda/vda1", 254, 1, false},
      {"Xen disk", "vbd-51712/block/xvda", 202, 0, false},
      {"Hyper-V disk",
       "LNXSYSTM:00/LNXSYBUS:00/ACPI0004:00/VMBUS:00/f8b3781a-1e82/host2/target2:0:0/2:0:0:0/"
       "block/sdb",
       8, 16, false},
      {"VMware pvscsi disk",
       "pci0000:00/0000:00:15.0/0000:03:00.0/host1/target1:0:0/1:0:0:0/block/sdc", 8, 32, false},
      {"QEMU emulated disk",
       "pci0000:00/0000:00:1f.2/ata2/host3/target3:0:0/3:0:0:0/block/sdd", 8, 48, false},
      {"loop device", "virtual/block/loop0", 7, 0, false},
      {"zram", "virtual/block/zram0", 253, 0, false},
      {"dm over a spinning partition", "virtual/block/dm-0", 252, 0, true},
      {"dm over a virtual disk", "virtual/block/dm-1", 252, 1, false},
      {"md over solid-state only", "virtual/block/md0", 9, 0, false},
      {"md over solid-state and spinning", "virtual/block/md1", 9, 1, true},
      {"dm over dm over virtual", "virtual/block/dm-2", 252, 2, false},
      {"device without a queue", "odd", 1, 99, false},
  };
  for (const auto& row : rows) {
    const std::string link = std::to_string(row.major) + ":" + std::to_string(row.minor);
    Link(std::string("../../devices/") + row.target, sys / ("dev/block/" + link));
  }
  for (const auto& row : rows) {
    EXPECT_EQ(IsRotationalDevice(makedev(row.major, row.minor), sys.path()), row.rotational)
        << row.name;
  }
  EXPECT_FALSE(IsRotationalDevice(makedev(0, 42), sys.path())) << "no such device";
  EXPECT_FALSE(IsRotationalDevice(makedev(8, 0), sys / "missing")) << "no sysfs";
}

// A stacked device whose members lead back to itself is answered, not looped on.
TEST(RotationalDisk, StackingLoopEnds) {
  TempDir sys;
  WriteFile(sys / "devices/virtual/block/dm-0/queue/rotational", "1\n");
  ASSERT_EQ(::mkdir((sys / "devices/virtual/block/dm-0/slaves").c_str(), 0755), 0);
  Link("../../dm-0", sys / "devices/virtual/block/dm-0/slaves/dm-0");
  WriteFile(sys / "dev/block/.keep", "");
  Link("../../devices/virtual/block/dm-0", sys / "dev/block/252:0");
  EXPECT_FALSE(IsRotationalDevice(makedev(252, 0), sys.path()));
}

// This machine's own answer for the working directory follows the same rules: it is a
// rotating disk only if it is not on the kernel's virtual devices.
TEST(RotationalDisk, OnRotationalDiskMissingPath) {
  EXPECT_FALSE(OnRotationalDisk("/nonexistent/path/for/sure"));
}

}  // namespace
}  // namespace vendrel
