/*
 * Answers questions about the machine and the process from kernel text files, libc and libuv.
 * Small helpers turn a file, directory or variable that cannot be read into an empty result, so
 * the code above them mostly just tests for empty. A fixed value travels from a source function
 * with a trailing underscore through a once-only member of the shared record to the public getter;
 * changing values are worked out again on each call. One source may use another's getter, as the
 * work path does with the executable path, but such uses must never form a circle, because a
 * once-only computation cannot wait for itself. The power listeners and the screen-lock switch
 * live in the same record, under its mutex.
 */
#include "base/sysinfo.h"

#include <dirent.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uv.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "base/logger.h"
#include "base/misc.h"

namespace Tavrin {

namespace {

constexpr uint64_t kBytesPerMiB = 1024ull * 1024ull;
// The header documents this exact text as the failure value, so the two must change together.
constexpr const char* kUnknownModel = "Unkown Mac";
constexpr int kNotImplementedCode = 652;

// The first call creates the record through the registry; later calls in this copy of the library
// find its cached entry.
Sys::StaticData& staticData() { return *Sys::StaticData::instance(); }

// Whole file, or the empty text when it cannot be read.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return {};
  }
  // Reads to the end of the stream instead of asking for a size first, because files under /proc
  // commonly report a length of 0.
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Kernel attribute files usually end in a line feed. Without the trim, comparisons such as the one
// with "Battery" would fail.
std::string readTrimmed(const std::string& path) {
  std::string text = readText(path);
  return trim(text);
}

// Sorted entry names of a directory, without "." and "..".
std::vector<std::string> listDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A missing directory looks the same as an empty one, so callers simply loop zero times.
  if (d == nullptr) {
    return names;
  }
  while (dirent* entry = readdir(d)) {
    // Copied at once, because the next readdir may overwrite the entry.
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(std::move(name));
    }
  }
  closedir(d);
  // readdir promises no order. The sort compares bytes, not numbers, so "eth10" comes before
  // "eth2"; the adapter chosen by getMacAddr depends on this order.
  std::sort(names.begin(), names.end());
  return names;
}

bool pathExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string homeDir() {
  char buf[4096];
  size_t size = sizeof(buf);
  // On success libuv sets size to the length without the terminator. A path too long for the
  // buffer counts as a failure and gives the empty text.
  if (uv_os_homedir(buf, &size) != 0) {
    return {};
  }
  return std::string(buf, size);
}

// The DMI (firmware table) text of the named field; empty when unreadable.
std::string dmiField(const char* field) { return readTrimmed(std::string("/sys/class/dmi/id/") + field); }

// Display adapters of the drm class, in card order: the driver's name, or the PCI id when there is none.
std::vector<std::string> graphicsDevices() {
  std::vector<std::string> devices;
  for (const auto& name : listDir("/sys/class/drm")) {
    // card0, card1 ...; connectors (card0-HDMI-A-1) are not devices of their own.
    if (name.rfind("card", 0) != 0 || name.find('-') != std::string::npos) {
      continue;
    }
    std::string driver;
    std::string pciId;
    std::istringstream uevent(readText("/sys/class/drm/" + name + "/device/uevent"));
    for (std::string line; std::getline(uevent, line);) {
      // Both prefixes are seven characters long, hence the same cut below: "DRIVER=i915" gives
      // "i915".
      if (line.rfind("DRIVER=", 0) == 0) {
        driver = line.substr(7);
      } else if (line.rfind("PCI_ID=", 0) == 0) {
        pciId = line.substr(7);
      }
    }
    std::string device = !driver.empty() ? driver : pciId;
    // A device with neither text is left out. An empty first "Chipset Model" line would make
    // hardwareReportValue answer empty even if a second adapter had a name.
    if (!device.empty()) {
      devices.push_back(std::move(device));
    }
  }
  return devices;
}

// The machine described as "Key: value" lines, the shape hardwareReportValue reads.
std::string hardwareReport() {
  std::string report;
  // An unreadable field still gets its line, with nothing after the ": ", and hardwareReportValue
  // turns that into an empty answer.
  report += "Model Name: " + dmiField("product_name") + "\n";
  report += "System Family: " + dmiField("product_family") + "\n";
  for (const auto& device : graphicsDevices()) {
    report += "Chipset Model: " + device + "\n";
  }
  return report;
}

// VERSION_ID of /etc/os-release, unquoted.
std::string osReleaseVersion() {
  std::string text = readText("/etc/os-release");
  if (text.empty()) {
    // The standard fallback location for when the file under /etc is absent; an empty file is
    // treated the same way.
    text = readText("/usr/lib/os-release");
  }
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VERSION_ID=", 0) != 0) {
      continue;
    }
    std::string value = line.substr(11);
    // Quotes go only as a matching pair, so "22.04" in double or single quotes becomes 22.04. The
    // length test keeps a lone quote, which is both front and back, from passing as a pair.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

// Sums user, system and idle ticks over all processors from the first line of /proc/stat.
bool sampleCpuTicks(CpuTimeInfo& out) {
  std::ifstream in("/proc/stat");
  std::string label;
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
  // The columns come in this fixed order; nice is read only to get past it and is not stored. On
  // failure out keeps what it held before.
  if (!(in >> label >> user >> nice >> system >> idle) || label != "cpu") {
    std::printf("host_statistics: %s\n", std::strerror(errno != 0 ? errno : EIO));
    return false;
  }
  out.user = user;
  out.system = system;
  out.idle = idle;
  return true;
}

// Size of the file system that holds the home directory, in MiB: total or free for unprivileged users.
uint32_t homeFileSystemMiB(bool total) {
  struct statvfs st {};
  const std::string home = homeDir();
  if (home.empty() || statvfs(home.c_str(), &st) != 0) {
    // Without a home directory statvfs was never called, so errno says nothing about the failure
    // and ENOENT takes its place.
    std::fprintf(stderr, "error: %s\n", std::strerror(home.empty() ? ENOENT : errno));
    return 0;
  }
  // f_bavail leaves out the blocks reserved for privileged users, unlike f_bfree.
  const uint64_t blocks = total ? st.f_blocks : st.f_bavail;
  // Both counts are in units of f_frsize, not f_bsize. For example, 26,214,400 blocks of 4,096
  // bytes make 102,400 MiB.
  return static_cast<uint32_t>(blocks * st.f_frsize / kBytesPerMiB);
}

// Hardware interfaces of /sys/class/net with an Ethernet-type address (wired and wireless), in name order.
std::vector<NetworkAdapterInfo> hardwareAdapters() {
  std::vector<NetworkAdapterInfo> adapters;
  for (const auto& name : listDir("/sys/class/net")) {
    const std::string dir = "/sys/class/net/" + name;
    // Virtual interfaces (loopback, bridges, veth, tunnels) have no device behind them.
    if (!pathExists(dir + "/device") || readTrimmed(dir + "/type") != "1") {
      continue;
    }
    std::string address = readTrimmed(dir + "/address");
    unsigned bytes[6];
    // An address that does not start with six hex groups drops the interface, so each returned
    // adapter has a full address.
    if (std::sscanf(address.c_str(), "%x:%x:%x:%x:%x:%x", &bytes[0], &bytes[1], &bytes[2], &bytes[3], &bytes[4],
                    &bytes[5]) != 6) {
      continue;
    }
    std::string formatted;
    for (size_t i = 0; i < 6; ++i) {
      if (i > 0) {
        formatted += '-';
      }
      // The mask and the zero padding give exactly two digits per byte, so "0:1a:2b:3c:4d:5e"
      // becomes "00-1A-2B-3C-4D-5E".
      formatted += fmt::format("{:02X}", bytes[i] & 0xFF);
    }
    adapters.push_back(NetworkAdapterInfo{name, std::string(), std::move(formatted)});
  }
  return adapters;
}

}  // namespace

namespace Sys {

// The registry finds the record by this name, so copies of the library share it only while they
// use the same text. The lambdas capture nothing, which lets them convert to the plain function
// pointers SingletonMeta holds.
SingletonMeta StaticData::GetSingletonMeta() {
  return SingletonMeta{
      "TavrinSys_StaticData",
      []() -> void* { return new StaticData(); },
      [](void* object) { delete static_cast<StaticData*>(object); },
  };
}

// ---- sources of the cached values ----

uint32_t StaticData::getPhysicalCores_() {
  // Distinct (package, core) pairs of the online processors.
  std::set<std::pair<std::string, std::string>> cores;
  for (const auto& name : listDir("/sys/devices/system/cpu")) {
    // Accepts "cpu0" or "cpu12" but not neighbours such as "cpufreq" and "cpuidle"; the length
    // test rules out a bare "cpu", for which all_of would be true.
    if (name.size() <= 3 || name.rfind("cpu", 0) != 0 ||
        !std::all_of(name.begin() + 3, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string topology = "/sys/devices/system/cpu/" + name + "/topology/";
    std::string package = readTrimmed(topology + "physical_package_id");
    std::string core = readTrimmed(topology + "core_id");
    // An offline processor has no readable core id and is not counted. The package belongs in the
    // key because core ids repeat between packages: eight processors with two threads per core
    // give four distinct pairs.
    if (!core.empty()) {
      cores.emplace(std::move(package), std::move(core));
    }
  }
  return static_cast<uint32_t>(cores.size());
}

uint32_t StaticData::getLogicalCores_() {
  long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf reports failure as -1, which would turn into a huge count if cast unchecked.
  return count > 0 ? static_cast<uint32_t>(count) : 0;
}

uint64_t StaticData::getPhysicalMemory_() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return 0;
  }
  // Each factor is widened before the multiplication, so the product does not overflow where long
  // has 32 bits.
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
}

uint32_t StaticData::getSysDiskTotalSize_() { return homeFileSystemMiB(true); }

int StaticData::getPid_() { return uv_os_getpid(); }

int StaticData::getPPid_() { return uv_os_getppid(); }

std::string StaticData::getCpuName_() {
  CpuInfo info;
  // The result can be ignored because getCpuInfo clears the record first: a failed query leaves
  // the name empty.
  getCpuInfo(info);
  return info.name;
}

std::string StaticData::getModelIdentifier_() {
  std::string model = dmiField("product_name");
  if (model.empty()) {
    // Boards described by a device tree instead of firmware tables.
    model = readText("/proc/device-tree/model");
    // Device tree strings carry their terminating NUL in the file, and it would otherwise stay in
    // the text. Without a NUL, find gives npos and substr keeps everything.
    model = model.substr(0, model.find('\0'));
    trim(model);
  }
  return model.empty() ? kUnknownModel : model;
}

std::string StaticData::getGraphicsName_() {
  return __internal::hardwareReportValue(hardwareReport(), "Chipset Model");
}

// Builds the whole report to extract one line; the once-only member keeps that to a single run per
// value.
std::string StaticData::getProductType_() { return __internal::hardwareReportValue(hardwareReport(), "Model Name"); }

std::string StaticData::getProductName_() { return __internal::hardwareReportValue(hardwareReport(), "Model Name"); }

std::string StaticData::getSystemFamily_() {
  return __internal::hardwareReportValue(hardwareReport(), "System Family");
}

std::string StaticData::getSystemType_() { return "linux"; }

std::string StaticData::getOsVersion_() {
  std::string version = osReleaseVersion();
  version.erase(std::remove_if(version.begin(), version.end(), [](char c) { return c == '\n' || c == '\r'; }),
                version.end());
  return version;
}

std::string StaticData::getOsVersionType_() { return {}; }

Path StaticData::getWorkPath_() {
  // Goes through the cached getter, so the link is read once for both values. The nested call is
  // fine because each member has its own once_flag.
  const Path& exe = getExecutablePath();
  return exe.empty() ? Path() : exe.parent_path();
}

Path StaticData::getCacheRootPath_() {
  std::string dataHome = getEnv("XDG_DATA_HOME");
  // The XDG base directory rules say a relative path here must be ignored, so it falls through to
  // the default below the home directory.
  if (!dataHome.empty() && dataHome.front() == '/') {
    return Path(dataHome);
  }
  std::string home = homeDir();
  if (home.empty()) {
    return Path();
  }
  return Path(home) / ".local/share";
}

Path StaticData::getDesktopPath_() {
  std::string home = homeDir();
  if (home.empty()) {
    return Path();
  }
  std::string configHome = getEnv("XDG_CONFIG_HOME");
  if (configHome.empty() || configHome.front() != '/') {
    configHome = home + "/.config";
  }
  // A line such as XDG_DESKTOP_DIR="$HOME/Desktop".
  std::istringstream dirs(readText(configHome + "/user-dirs.dirs"));
  for (std::string line; std::getline(dirs, line);) {
    if (line.rfind("XDG_DESKTOP_DIR=", 0) != 0) {
      continue;
    }
    // The prefix is 16 characters long; what follows is usually a quoted path.
    std::string value = line.substr(16);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // With the home directory /home/user, "$HOME/Desktop" loses its first five characters and
    // becomes /home/user/Desktop.
    if (value.rfind("$HOME", 0) == 0) {
      value = home + value.substr(5);
    }
    // A value that is still not absolute is passed over and the search goes on; if no line is
    // usable, the default below applies.
    if (!value.empty() && value.front() == '/') {
      return Path(value);
    }
  }
  return Path(home) / "Desktop";
}

// The kernel normally lets only root read this field, so an ordinary process gets the empty text.
std::string StaticData::getHardwareSerial_() { return dmiField("product_serial"); }

std::string StaticData::getExecutableVersion_() { return {}; }

Path StaticData::getExecutablePath_() {
  // The link's size is not known in advance: grow the buffer until the target fits.
  std::string buf(256, '\0');
  while (true) {
    ssize_t len = readlink("/proc/self/exe", buf.data(), buf.size());
    if (len < 0) {
      return Path();
    }
    // readlink cuts a long target silently and adds no terminator, so a completely filled buffer
    // may hold only part of the path. A target of exactly 256 bytes is therefore read again with
    // 512.
    if (static_cast<size_t>(len) < buf.size()) {
      buf.resize(static_cast<size_t>(len));
      return Path(std::move(buf));
    }
    buf.resize(buf.size() * 2);
  }
}

bool StaticData::isLaptop_() {
  // SMBIOS chassis types of portable machines.
  static constexpr int kPortableChassis[] = {8, 9, 10, 11, 14, 30, 31, 32};
  std::string chassis = dmiField("chassis_type");
  if (!chassis.empty()) {
    // Text that is not a number becomes 0, which is not in the table, so the battery check below
    // decides.
    int type = std::atoi(chassis.c_str());
    if (std::find(std::begin(kPortableChassis), std::end(kPortableChassis), type) != std::end(kPortableChassis)) {
      return true;
    }
  }
  for (const auto& name : listDir("/sys/class/power_supply")) {
    const std::string dir = "/sys/class/power_supply/" + name;
    // Many batteries have no scope file. The empty text differs from "Device", so they count as
    // the machine's own.
    if (readTrimmed(dir + "/type") == "Battery" && readTrimmed(dir + "/scope") != "Device") {
      return true;
    }
  }
  return false;
}

bool StaticData::isIn64BitSystem_() {
  utsname info{};
  if (uname(&info) != 0) {
    // With no answer from the kernel, the pointer width of this build decides.
    return sizeof(void*) == 8;
  }
  // Matches names such as "x86_64" and "aarch64", but not "i686" or "armv7l".
  return std::string_view(info.machine).find("64") != std::string_view::npos;
}

// ---- cached queries ----

uint32_t getPhysicalCores() { return staticData().physicalCores.get(); }
uint32_t getLogicalCores() { return staticData().logicalCores.get(); }
uint64_t getPhysicalMemory() { return staticData().physicalMemory.get(); }
uint32_t getSysDiskTotalSize() { return staticData().diskTotalSize.get(); }
int getPid() { return staticData().pid.get(); }
int getPPid() { return staticData().ppid.get(); }
// The returned references point into the shared record. A value is not written again after its
// first computation, so readers need no lock.
const std::string& getCpuName() { return staticData().cpuName.get(); }
const std::string& getModelIdentifier() { return staticData().modelIdentifier.get(); }
const std::string& getGraphicsName() { return staticData().graphicsName.get(); }
const std::string& getProductType() { return staticData().productType.get(); }
const std::string& getProductName() { return staticData().productName.get(); }
const std::string& getSystemFamily() { return staticData().systemFamily.get(); }
const std::string& getSystemType() { return staticData().systemType.get(); }
const std::string& getOsVersion() { return staticData().osVersion.get(); }
const std::string& getOsVersionType() { return staticData().osVersionType.get(); }
const Path& getWorkPath() { return staticData().workPath.get(); }
const Path& getCacheRootPath() { return staticData().cacheRootPath.get(); }
const Path& getDesktopPath() { return staticData().desktopPath.get(); }
const std::string& getHardwareSerial() { return staticData().hardwareSerial.get(); }
const std::string& getExecutableVersion() { return staticData().executableVersion.get(); }
const Path& getExecutablePath() { return staticData().executablePath.get(); }
bool isLaptop() { return staticData().laptop.get(); }
bool isIn64BitSystem() { return staticData().in64BitSystem.get(); }

// ---- uncached ----

bool getCpuInfo(CpuInfo& info) {
  // Cleared before the query, so a failure cannot leave the caller with an earlier result.
  info = CpuInfo();
  uv_cpu_info_t* cpus = nullptr;
  int count = 0;
  if (uv_cpu_info(&cpus, &count) != 0) {
    return false;
  }
  if (count > 0 && cpus[0].model != nullptr) {
    info.name = cpus[0].model;
    trim(info.name);
  }
  info.cores.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    const auto& cpu = cpus[i];
    info.cores.push_back(CpuCoreInfo{cpu.speed, cpu.cpu_times.user, cpu.cpu_times.nice, cpu.cpu_times.sys,
                                     cpu.cpu_times.idle, cpu.cpu_times.irq});
  }
  // libuv allocated the array and must free it. The name and the times were copied above, so
  // nothing in info points into it.
  uv_free_cpu_info(cpus, count);
  return true;
}

bool startGetCpuTime(CpuTimeInfo& start) {
  sampleCpuTicks(start);
  return true;
}

double stopGetCpuTime(const CpuTimeInfo& start) {
  CpuTimeInfo now;
  if (!sampleCpuTicks(now)) {
    return 0.0;
  }
  const uint64_t busyNow = now.user + now.system;
  const uint64_t busyStart = start.user + start.system;
  const uint64_t totalNow = busyNow + now.idle;
  const uint64_t totalStart = busyStart + start.idle;
  // A start sample that failed (or came from elsewhere) may be ahead of this one.
  if (totalNow <= totalStart || busyNow < busyStart) {
    return 0.0;
  }
  // Example: from user 100, system 50, idle 850 to user 130, system 70, idle 900, busy grows from
  // 150 to 200 and the total from 1,000 to 1,100, which gives 50.0. The unit of a tick cancels
  // out. The check above prevents a division by zero and the wrap-around of the unsigned
  // differences.
  return static_cast<double>(busyNow - busyStart) * 100.0 / static_cast<double>(totalNow - totalStart);
}

bool isOnBatteryPower() {
  // Batteries of the machine itself (peripherals such as mice report scope "Device"). One that is charging,
  // full or idle sits on external power.
  for (const auto& name : listDir("/sys/class/power_supply")) {
    const std::string dir = "/sys/class/power_supply/" + name;
    if (readTrimmed(dir + "/type") != "Battery" || readTrimmed(dir + "/scope") == "Device") {
      continue;
    }
    std::string status = readTrimmed(dir + "/status");
    // A battery without a readable status says nothing about the power source, so it does not
    // influence the answer.
    if (status.empty()) {
      continue;
    }
    if (status != "Discharging") {
      return false;
    }
  }
  // Reached when each battery that gave a status said "Discharging", and also when there was none
  // to ask.
  return true;
}

uint64_t getAvailableMemory() {
  long pages = sysconf(_SC_AVPHYS_PAGES);
  long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) {
    return 0;
  }
  // Clearing the low ten bits rounds down to a multiple of 1,024: 5,000 would become 4,096, while
  // whole pages of 4,096 bytes stay as they are.
  return (static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)) & ~uint64_t{1023};
}

uint32_t getSysDiskFreeSize() { return homeFileSystemMiB(false); }

bool isProcessAlive(int pid) {
  if (pid <= 0) {
    return false;
  }
  // Signal 0 delivers nothing; the kernel only checks that the target exists and that this process
  // may signal it. A running process of another user can therefore answer false.
  return uv_kill(pid, 0) == 0;
}

std::vector<NetworkAdapterInfo> enumerateMacAddrs() { return hardwareAdapters(); }

std::string getMacAddr() {
  auto adapters = enumerateMacAddrs();
  // The first adapter in name order, or the empty text when no interface qualifies.
  return adapters.empty() ? std::string() : adapters.front().macAddress;
}

void addPowerEventListener(PowerEventListener listener) {
  auto& data = staticData();
  // No screen-lock or sleep notifications reach a process here, so there is no observer to start.
  std::call_once(data.observerStarted, [] {});
  std::lock_guard<std::mutex> guard(data.lock);
  // Duplicates are not filtered: a listener added twice is called twice per event and needs two
  // removals.
  data.listeners.push_back(listener);
}

void removePowerEventListener(PowerEventListener listener) {
  auto& data = staticData();
  std::lock_guard<std::mutex> guard(data.lock);
  auto it = std::find(data.listeners.begin(), data.listeners.end(), listener);
  if (it == data.listeners.end()) {
    return;
  }
  *it = data.listeners.back();
  // The last entry has filled the gap, so removal does not keep the order: taking B out of A, B,
  // C, D leaves A, D, C. Later events follow the new order.
  data.listeners.pop_back();
}

bool getScreenLockPreventing() { return staticData().screenLockPreventing.load(); }

void setScreenLockPreventing(bool prevent) {
  auto& data = staticData();
  // Holding the lock makes the comparison and the store one step among setters; the getter reads
  // the atomic without it.
  std::lock_guard<std::mutex> guard(data.lock);
  if (data.screenLockPreventing.load() == prevent) {
    return;
  }
  // The switch is kept for callers; no display-sleep assertion exists to take or release here.
  data.screenLockPreventing.store(prevent);
}

Result<void> parseProcessMemory(ParseMemFlags /*flags*/) { return resultOther(kNotImplementedCode, "not implemented"); }

}  // namespace Sys

namespace __internal {

std::string hardwareReportValue(std::string_view report, std::string_view key) {
  // The value starts two characters after the key (": ") and runs to the line feed (or the end).
  auto valueAfter = [&report, &key](size_t keyPos, size_t& lineEnd) {
    // Clamped because a key at the very end of the report would put the start past the end, where
    // substr throws.
    size_t start = std::min(keyPos + key.size() + 2, report.size());
    lineEnd = report.find('\n', start);
    if (lineEnd == std::string_view::npos) {
      lineEnd = report.size();
    }
    return report.substr(start, lineEnd - start);
  };
  // Finds the key anywhere in the text, not just at the start of a line, so a key must not also
  // occur in an earlier line's text.
  size_t first = report.find(key);
  if (first == std::string_view::npos) {
    return {};
  }
  size_t lineEnd = 0;
  std::string_view firstValue = valueAfter(first, lineEnd);
  if (firstValue.empty()) {
    return {};
  }
  std::string result(firstValue);
  // Searching from the end of the first line keeps key text inside the first value from counting
  // as the second occurrence. In "Chipset Model: i915\nChipset Model: nvidia\n" the first value
  // spans positions 15 to 18, the search resumes at 19 and finds the key at 20, and the result is
  // "i915 and nvidia".
  size_t second = report.find(key, lineEnd);
  if (second != std::string_view::npos) {
    std::string_view secondValue = valueAfter(second, lineEnd);
    if (!secondValue.empty()) {
      result += " and ";
      result += secondValue;
    }
  }
  return result;
}

void dispatchPowerEvent(PowerEvent event) {
  auto& data = staticData();
  std::vector<PowerEventListener> listeners;
  {
    std::lock_guard<std::mutex> guard(data.lock);
    // The mutex is not recursive, so a listener that adds or removes one would deadlock if called
    // under it. Because the calls use this copy, a listener removed during an event may still be
    // called for that event.
    listeners = data.listeners;
  }
  for (PowerEventListener listener : listeners) {
    listener(event);
  }
}

}  // namespace __internal

}  // namespace Tavrin
