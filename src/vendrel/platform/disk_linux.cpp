#include "vendrel/base/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace vendrel {
namespace {

// Members of a stacked device (dm, md) are looked up at most this deep.
constexpr int kMaxStacking = 8;

// The first line of the file at `path` (at most 255 bytes), or "" when it cannot be read.
std::string FirstLine(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf - 1);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return "";
  std::string line(buf, static_cast<size_t>(n));
  const size_t end = line.find('\n');
  if (end != std::string::npos) line.resize(end);
  return line;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The path with every link resolved, or "" when it does not exist.
std::string Resolved(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out(real);
  std::free(real);
  return out;
}

std::string Parent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string LastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The names in the directory at `path`, without "." and "..".
std::vector<std::string> Entries(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Whether a path component names a virtual bus or a paravirtual device on one.
bool IsVirtualBusComponent(std::string_view name) {
  return StartsWith(name, "virtio") || StartsWith(name, "vbd-") || StartsWith(name, "xen") ||
         StartsWith(name, "VMBUS") || StartsWith(name, "vmbus");
}

// Whether a driver name is that of a paravirtual storage controller.
bool IsParavirtualDriver(std::string_view name) {
  return StartsWith(name, "virtio") || name == "vmw_pvscsi" || name == "hv_storvsc" ||
         StartsWith(name, "xen") || name == "vbd";
}

// Whether the vendor or model text of a disk names a hypervisor's emulated disk.
bool NamesHypervisor(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return StartsWith(text, "QEMU") || StartsWith(text, "VMware") || StartsWith(text, "Msft") ||
         StartsWith(text, "VBOX") || StartsWith(text, "Virtual");
}

// Whether the disk whose directory (links resolved) is `disk`, under the sysfs root `root`,
// is attached through a virtual bus: a component of its path below SYSFS/devices, or the
// driver of one of its ancestors, names one; or it calls itself a hypervisor's disk.
bool OnVirtualBus(const std::string& root, const std::string& disk) {
  const std::string devices = root + "/devices";
  if (!StartsWith(disk, devices)) return false;
  for (std::string dir = disk; dir.size() > devices.size(); dir = Parent(dir)) {
    if (IsVirtualBusComponent(LastComponent(dir))) return true;
    const std::string driver = Resolved(dir + "/driver");
    if (!driver.empty() && IsParavirtualDriver(LastComponent(driver))) return true;
  }
  return NamesHypervisor(FirstLine(disk + "/device/vendor")) ||
         NamesHypervisor(FirstLine(disk + "/device/model"));
}

bool IsRotatingDisk(const std::string& root, std::string dir, int depth) {
  if (dir.empty() || depth > kMaxStacking) return false;
  // A partition's directory lies inside its disk's, which has the queue and the members.
  if (Exists(dir + "/partition")) dir = Parent(dir);
  const std::vector<std::string> members = Entries(dir + "/slaves");
  if (!members.empty()) {
    for (const std::string& member : members) {
      if (IsRotatingDisk(root, Resolved(dir + "/slaves/" + member), depth + 1)) return true;
    }
    return false;
  }
  if (StartsWith(dir, root + "/devices/virtual/")) return false;
  if (OnVirtualBus(root, dir)) return false;
  return FirstLine(dir + "/queue/rotational") == "1";
}

}  // namespace

bool IsRotationalDevice(dev_t device, const std::string& sysfs) {
  const std::string root = Resolved(sysfs);
  if (root.empty()) return false;
  const std::string link = root + "/dev/block/" + std::to_string(major(device)) + ":" +
                           std::to_string(minor(device));
  return IsRotatingDisk(root, Resolved(link), 0);
}

bool OnRotationalDisk(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  return IsRotationalDevice(st.st_dev);
}

}  // namespace vendrel
