#pragma once

// Questions about the machine, the operating system and the running process. Values that cannot change
// while the process runs are computed once per process and kept in one record of the process-wide singleton
// registry, so every copy of the base library in a process shares them. Failures give 0, false, an empty
// text or path, or "Unkown Mac" for the model identifier; no query throws.
//
// On Linux the answers come from /proc, sysconf, statvfs, uname, /etc/os-release, /sys/class/dmi, /sys/class/drm,
// /sys/class/net and /sys/class/power_supply. There are no screen-lock or sleep notifications and no
// display-sleep assertion: the observer and the assertion are no-ops, while the listener list and the
// screen-lock switch keep their bookkeeping.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/file.h"
#include "base/result.h"
#include "base/singleton.h"

namespace Tavrin {

struct CpuCoreInfo {
  int speed = 0;  // MHz
  // Processor times in milliseconds.
  uint64_t user = 0;
  uint64_t nice = 0;
  uint64_t sys = 0;
  uint64_t idle = 0;
  uint64_t irq = 0;
};

struct CpuInfo {
  std::string name;                // model name of the first processor, white space trimmed
  std::vector<CpuCoreInfo> cores;  // one per logical processor
};

// Tick counts summed over all processors.
struct CpuTimeInfo {
  uint64_t user = 0;
  uint64_t system = 0;
  uint64_t idle = 0;
};

struct NetworkAdapterInfo {
  std::string name;        // interface name, such as eth0
  std::string reserved;    // left empty
  std::string macAddress;  // upper-case hex bytes joined by "-", such as 00-1A-2B-3C-4D-5E
};

enum PowerEvent : int {
  PowerEventScreenLocked = 0,
  PowerEventScreenUnlocked = 1,
  PowerEventWillSleep = 2,
  PowerEventDidWake = 3,
};

using PowerEventListener = void (*)(PowerEvent event);

enum ParseMemFlags : int {
  ParseMemFlagsNone = 0,
};

// A value computed by the first reader, exactly once; every read returns a reference to the stored value.
template <class T, T (*kCompute)(), bool kProcessWide = true>
class OnceValue {
 public:
  const T& get() {
    std::call_once(once_, [this] { value_ = kCompute(); });
    return value_;
  }

 private:
  std::once_flag once_;
  T value_{};
};

namespace Sys {

uint32_t getPhysicalCores();
uint32_t getLogicalCores();
uint64_t getPhysicalMemory();    // bytes
uint32_t getSysDiskTotalSize();  // MiB of the file system holding the home directory
int getPid();
int getPPid();
const std::string& getCpuName();
const std::string& getModelIdentifier();
const std::string& getGraphicsName();  // up to two graphics devices joined by " and "
const std::string& getProductType();
const std::string& getProductName();  // the same text as getProductType
const std::string& getSystemFamily();
const std::string& getSystemType();
const std::string& getOsVersion();
const std::string& getOsVersionType();  // always empty
const Path& getWorkPath();              // directory of the executable
const Path& getCacheRootPath();         // per-user application data directory
const Path& getDesktopPath();
const std::string& getHardwareSerial();
const std::string& getExecutableVersion();  // no version resource on this platform: empty
const Path& getExecutablePath();
bool isLaptop();
bool isIn64BitSystem();

// Clears the record and fills it from the system's CPU query; false (record empty) when the query fails.
bool getCpuInfo(CpuInfo& info);
// Takes a tick sample; always true.
bool startGetCpuTime(CpuTimeInfo& start);
// Busy share in percent since the start sample; 0 when no tick elapsed or the sample fails.
double stopGetCpuTime(const CpuTimeInfo& start);
// True unless some battery reports that it is not discharging; a machine without a battery answers true.
bool isOnBatteryPower();
uint64_t getAvailableMemory();  // bytes, a multiple of 1,024; 0 on failure
uint32_t getSysDiskFreeSize();  // MiB; 0 on failure
// True when signal 0 could be sent to the process; false for ids below 1, which name groups, not processes.
bool isProcessAlive(int pid);
std::vector<NetworkAdapterInfo> enumerateMacAddrs();
std::string getMacAddr();
void addPowerEventListener(PowerEventListener listener);
void removePowerEventListener(PowerEventListener listener);
bool getScreenLockPreventing();
void setScreenLockPreventing(bool prevent);
Result<void> parseProcessMemory(ParseMemFlags flags);

// One record per process, held by the singleton registry as "TavrinSys_StaticData".
struct StaticData : Singleton<StaticData, true> {
 private:
  // The sources behind the cached values, run once each.
  static uint32_t getPhysicalCores_();
  static uint32_t getLogicalCores_();
  static uint64_t getPhysicalMemory_();
  static uint32_t getSysDiskTotalSize_();
  static int getPid_();
  static int getPPid_();
  static std::string getCpuName_();
  static std::string getModelIdentifier_();
  static std::string getGraphicsName_();
  static std::string getProductType_();
  static std::string getProductName_();
  static std::string getSystemFamily_();
  static std::string getSystemType_();
  static std::string getOsVersion_();
  static std::string getOsVersionType_();
  static Path getWorkPath_();
  static Path getCacheRootPath_();
  static Path getDesktopPath_();
  static std::string getHardwareSerial_();
  static std::string getExecutableVersion_();
  static Path getExecutablePath_();
  static bool isLaptop_();
  static bool isIn64BitSystem_();

 public:
  static SingletonMeta GetSingletonMeta();

  OnceValue<uint32_t, &getPhysicalCores_> physicalCores;
  OnceValue<uint32_t, &getLogicalCores_> logicalCores;
  OnceValue<uint64_t, &getPhysicalMemory_> physicalMemory;
  OnceValue<uint32_t, &getSysDiskTotalSize_> diskTotalSize;
  OnceValue<int, &getPid_> pid;
  OnceValue<int, &getPPid_> ppid;
  OnceValue<std::string, &getCpuName_> cpuName;
  OnceValue<std::string, &getModelIdentifier_> modelIdentifier;
  OnceValue<std::string, &getGraphicsName_> graphicsName;
  OnceValue<std::string, &getProductType_> productType;
  OnceValue<std::string, &getProductName_> productName;
  OnceValue<std::string, &getSystemFamily_> systemFamily;
  OnceValue<std::string, &getSystemType_> systemType;
  OnceValue<std::string, &getOsVersion_> osVersion;
  OnceValue<std::string, &getOsVersionType_> osVersionType;
  OnceValue<Path, &getWorkPath_> workPath;
  OnceValue<Path, &getCacheRootPath_> cacheRootPath;
  OnceValue<Path, &getDesktopPath_> desktopPath;
  OnceValue<std::string, &getHardwareSerial_> hardwareSerial;
  OnceValue<std::string, &getExecutableVersion_> executableVersion;
  OnceValue<Path, &getExecutablePath_> executablePath;
  OnceValue<bool, &isLaptop_> laptop;
  OnceValue<bool, &isIn64BitSystem_> in64BitSystem;

  std::mutex lock;  // guards listeners and the screen-lock switch
  std::atomic<bool> screenLockPreventing{false};
  std::vector<PowerEventListener> listeners;
  std::once_flag observerStarted;
};

}  // namespace Sys

namespace __internal {

// The value of a "Key: value" line in a hardware report: the first occurrence of the key, joined with
// " and " to the second when that is not empty; empty when the key is absent or its first value is empty.
std::string hardwareReportValue(std::string_view report, std::string_view key);

// Calls every registered listener in order with the event, outside the lock (so a listener may add or
// remove listeners for the next event). What a platform observer runs on each notification.
void dispatchPowerEvent(PowerEvent event);

}  // namespace __internal

}  // namespace Tavrin
