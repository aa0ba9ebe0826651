/*
 * Checks the system information queries mostly through relations between their results, because
 * the figures depend on the machine that runs the tests. Report parsing and power event dispatch
 * are reached through Tavrin::__internal with fixed input, so those have exact expected results.
 * Listeners and the screen lock switch are state shared by the whole process, so the tests that
 * change them undo it before they end.
 */
#include "base/sysinfo.h"

#include <gtest/gtest.h>

#include <string>

namespace Sys = Tavrin::Sys;

namespace {

TEST(SysInfoTest, MachineFiguresArePlausible) {
  EXPECT_GT(Sys::getLogicalCores(), 0u);
  EXPECT_LE(Sys::getPhysicalCores(), Sys::getLogicalCores());
  EXPECT_GT(Sys::getPhysicalMemory(), 0u);
  // Read once and kept, since the figure can change between two calls and both checks should judge
  // the same reading.
  const uint64_t available = Sys::getAvailableMemory();
  EXPECT_EQ(available % 1024, 0u);
  EXPECT_LE(available, Sys::getPhysicalMemory());
  EXPECT_LE(Sys::getSysDiskFreeSize(), Sys::getSysDiskTotalSize());
  EXPECT_FALSE(Sys::getModelIdentifier().empty());
  EXPECT_EQ(Sys::getSystemType(), "linux");
  EXPECT_TRUE(Sys::getOsVersionType().empty());
  EXPECT_TRUE(Sys::isIn64BitSystem());

  Tavrin::CpuInfo info;
  ASSERT_TRUE(Sys::getCpuInfo(info));
  EXPECT_FALSE(info.cores.empty());
  EXPECT_EQ(Sys::getCpuName(), info.name);
}

TEST(SysInfoTest, CachedQueriesReturnTheSameValue) {
  // Equal addresses show that both calls refer to one stored object. Comparing the text alone
  // would also pass if it were worked out anew each time.
  EXPECT_EQ(&Sys::getOsVersion(), &Sys::getOsVersion());
  EXPECT_EQ(&Sys::getExecutablePath(), &Sys::getExecutablePath());
  EXPECT_EQ(Sys::getProductType(), Sys::getProductName());
  const auto& exe = Sys::getExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(exe.is_absolute());
  EXPECT_EQ(Sys::getWorkPath(), exe.parent_path());
  EXPECT_EQ(Sys::getPid(), Sys::getPid());
}

TEST(SysInfoTest, ProcessLiveness) {
  EXPECT_TRUE(Sys::isProcessAlive(Sys::getPid()));
  // 0 and negative ids address process groups, never one process.
  EXPECT_FALSE(Sys::isProcessAlive(0));
  EXPECT_FALSE(Sys::isProcessAlive(-1));
  // Above the kernel's largest process id (2^22).
  EXPECT_FALSE(Sys::isProcessAlive(0x7FFFFFF0));
}

TEST(SysInfoTest, CpuTimeShareIsAPercentage) {
  Tavrin::CpuTimeInfo start;
  ASSERT_TRUE(Sys::startGetCpuTime(start));
  // Hardly any time passes between the two samples, so the measured interval may be close to
  // nothing. The share must still be a real number: a NaN would fail both comparisons.
  const double share = Sys::stopGetCpuTime(start);
  EXPECT_GE(share, 0.0);
  EXPECT_LE(share, 100.0);
}

TEST(SysInfoTest, AdapterAddressesAreFormatted) {
  // With no adapters listed the loop body does not run and the test passes.
  for (const auto& adapter : Sys::enumerateMacAddrs()) {
    EXPECT_FALSE(adapter.name.empty());
    EXPECT_TRUE(adapter.reserved.empty());
    // Six two-digit groups and five dashes make 6 * 2 + 5 = 17 characters. The assert also guards
    // the fixed indexes 2, 5, 8, 11 and 14 read below.
    ASSERT_EQ(adapter.macAddress.size(), 17u) << adapter.macAddress;
    for (size_t i = 2; i < 17; i += 3) {
      EXPECT_EQ(adapter.macAddress[i], '-');
    }
    EXPECT_EQ(adapter.macAddress.find_first_of("abcdef"), std::string::npos);
  }
}

TEST(SysInfoTest, HardwareReportValues) {
  struct Case {
    const char* report;
    const char* expected;
  };
  // At most two values are joined, so C is dropped in the second case. An empty value hides what
  // comes after it, as in the fourth case, but keeps what was found before, as in the fifth. A
  // last line without a newline still counts.
  const Case cases[] = {
      {"  Chipset Model: A\n  Chipset Model: B\n", "A and B"},
      {"Chipset Model: A\nChipset Model: B\nChipset Model: C\n", "A and B"},
      {"Chipset Model: A\nModel Name: X\n", "A"},
      {"Chipset Model: \nChipset Model: B\n", ""},
      {"Chipset Model: A\nChipset Model: \n", "A"},
      {"Chipset Model: A", "A"},
      {"Model Name: X\n", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Tavrin::__internal::hardwareReportValue(c.report, "Chipset Model"), c.expected) << c.report;
  }
}

int g_calls = 0;
void countingListener(Tavrin::PowerEvent /*event*/) { ++g_calls; }

TEST(SysInfoTest, RemovingAListenerRegisteredTwiceRemovesOneEntry) {
  Sys::addPowerEventListener(countingListener);
  Sys::addPowerEventListener(countingListener);
  Sys::removePowerEventListener(countingListener);
  g_calls = 0;
  Tavrin::__internal::dispatchPowerEvent(Tavrin::PowerEventScreenLocked);
  // Two registrations less one removal leave one entry, hence one call. Reading the count right
  // here relies on listeners having run before dispatchPowerEvent returns.
  EXPECT_EQ(g_calls, 1);
  Sys::removePowerEventListener(countingListener);
  Sys::removePowerEventListener(countingListener);  // absent: nothing happens
  Tavrin::__internal::dispatchPowerEvent(Tavrin::PowerEventDidWake);
  EXPECT_EQ(g_calls, 1);
}

TEST(SysInfoTest, ScreenLockSwitchAndUnimplementedQuery) {
  Sys::setScreenLockPreventing(true);
  Sys::setScreenLockPreventing(true);
  EXPECT_TRUE(Sys::getScreenLockPreventing());
  // Preventing is a switch and not a counter: one false undoes two trues.
  Sys::setScreenLockPreventing(false);
  EXPECT_FALSE(Sys::getScreenLockPreventing());

  auto result = Sys::parseProcessMemory(Tavrin::ParseMemFlagsNone);
  EXPECT_FALSE(result);
  EXPECT_EQ(result.category(), 4);
  EXPECT_EQ(result.code(), 652);
  EXPECT_EQ(result.desc(), "not implemented");
}

}  // namespace
