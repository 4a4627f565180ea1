/*
 * Runs the command port reader against small registry files written one at a time, checking the
 * port and failure flag it leaves in globals, then checks the starting values of other module
 * globals.
 */
#include "Core.Main.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "Registry.h"

using namespace Core::Main;

namespace {

// Each case starts from no registry file and writes what it needs.
struct TCommandPortCase {
  const char* Name;
  const char* Text;  // registry text, or nullptr for no key at all
  uint16_t Port;
  bool Failed;
};

}  // namespace

TEST(ModuleValues, CommandPortFromTheRegistry) {
  const std::string key = std::string("[") + ServiceParametersKey + "]\n";
  // 0x11170 is 70000, whose low 16 bits are 70000 - 65536 = 4464. 0x21fd is 8701, the port a
  // missing key also gives, so that case checks that the failure flag left by the case before it
  // is cleared.
  const TCommandPortCase cases[] = {
      {"missing key", nullptr, 8701, false},
      {"missing value", "", 8701, true},
      {"dword", "\"CommandPort\"=dword:000021fd\n", 8701, false},
      {"cut to 16 bits", "\"CommandPort\"=dword:00011170\n", 4464, false},
      {"a string", "\"CommandPort\"=\"9000\"\n", 8701, true},
      {"other port", "\"commandport\"=dword:00001f90\n", 8080, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::remove(RegistryFileName().c_str());
    if (c.Text) {
      ASSERT_TRUE(TRegistry().Edit([&](TRegistryText& r) {
        r = TRegistryText(key + c.Text);
        return true;
      }));
    }
    ReadCommandPort();
    EXPECT_EQ(CommandPortNo, c.Port);
    EXPECT_EQ(CommandPortReadFailed, c.Failed);
  }
  std::remove(RegistryFileName().c_str());
}

TEST(ModuleValues, InitialValues) {
  // These hold only while nothing earlier in the process has changed the globals.
  EXPECT_EQ(DriverHandle.load(), nullptr);
  EXPECT_FALSE(AdapterListChanging.load());
  EXPECT_EQ(LastRealTimeUsageTick.load(), 0u);
}
