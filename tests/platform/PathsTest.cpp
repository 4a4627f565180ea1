/*
 * Checks that machine paths are prefixed with LM_ROOT when it is set and stay absolute when it is
 * not.
 */
#include "Paths.h"

#include <gtest/gtest.h>
#include <stdlib.h>

TEST(Paths, ReRootedByLmRoot) {
  const char* saved = getenv("LM_ROOT");
  // Copied, because setenv may invalidate the pointer that getenv returned.
  std::string keep = saved ? saved : "";
  setenv("LM_ROOT", "/tmp/lmroot/", 1);
  EXPECT_EQ(MachinePath("etc/orvanta"), "/tmp/lmroot/etc/orvanta");
  EXPECT_EQ(CommonAppDataFolder(), "/tmp/lmroot/var/lib");
  unsetenv("LM_ROOT");
  EXPECT_EQ(MachinePath("/var/lib"), "/var/lib");
  if (saved) setenv("LM_ROOT", keep.c_str(), 1);
}
