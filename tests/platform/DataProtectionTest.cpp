/*
 * Checks that text protected under the machine key file comes back unchanged, and that a changed
 * value or an unfit key gives an error instead of a wrong text. The fixture points LM_ROOT at a
 * directory emptied before each case, so the first ProtectText there creates the key that later
 * calls read. ReadKey and WriteKey reach that file directly, and Failure turns the outcome of a
 * decryption into text to compare with the expected message.
 */
#include "DataProtection.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "Base64.h"
#include "Paths.h"

namespace {

// Each case runs under a machine root of its own, so that it starts without a key.
class DataProtection : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* saved = getenv("LM_ROOT");
    // Copied at once, because the setenv below may overwrite the text that getenv points to.
    FSaved = saved ? saved : "";
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    FRoot = MachinePath(std::string("tmp/dataprotection-") + info->name());
    std::filesystem::remove_all(FRoot);
    setenv("LM_ROOT", FRoot.c_str(), 1);
  }
  void TearDown() override { setenv("LM_ROOT", FSaved.c_str(), 1); }

  static std::string ReadKey() {
    std::ifstream in(MachineKeyFileName(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static void WriteKey(const std::string& bytes) {
    std::ofstream(MachineKeyFileName(), std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string Failure(const std::string& stored) {
    try {
      return "decrypted to '" + UnprotectText(stored) + "'";
    } catch (const EDataProtectionError& e) {
      return e.Message();
    }
  }

  std::string FSaved, FRoot;
};

const std::string Damaged =
    "A protected value cannot be decrypted: it is damaged or was written under another machine key";

}  // namespace

TEST_F(DataProtection, RoundTripLeavesNoClearTextInTheStoredForm) {
  const std::string texts[] = {"a", "secret", "p\xC3\xA4sswort with blanks", std::string("nul\0and\r\nbreak", 14),
                               "$lmdp1$", std::string(3000, 'x')};
  for (const std::string& clear : texts) {
    SCOPED_TRACE(clear.substr(0, 20));
    const std::string stored = ProtectText(clear);
    EXPECT_TRUE(IsProtectedText(stored));
    EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos);
    // Shorter texts could turn up in the Base64 body by chance. The 7 characters of the prefix are
    // cut off, since the clear text "$lmdp1$" would be found in them; 8 characters of Base64 stand
    // for exactly the first 6 bytes.
    if (clear.size() >= 6) {
      const std::string body = stored.substr(7);
      EXPECT_EQ(body.find(clear.substr(0, 6)), std::string::npos);
      EXPECT_EQ(body.find(EncodeBase64(clear).substr(0, 8)), std::string::npos);
    }
    EXPECT_EQ(UnprotectText(stored), clear);
    // A fresh nonce each time: equal passwords do not give equal stored values.
    EXPECT_NE(ProtectText(clear), stored);
  }
  EXPECT_EQ(ProtectText(""), "");
  EXPECT_EQ(UnprotectText(""), "");
}

TEST_F(DataProtection, ClearValuesOfAnOlderStoreReadUnchangedWithoutAKey) {
  // The prefix counts only at the very start and in its exact case: these lack the first $, use
  // capitals or begin with a blank.
  for (const char* clear : {"secret", "lmdp1$x", "$LMDP1$abc", " $lmdp1$"}) {
    EXPECT_FALSE(IsProtectedText(clear));
    EXPECT_EQ(UnprotectText(clear), clear);
  }
  EXPECT_FALSE(std::filesystem::exists(MachineKeyFileName()));
}

TEST_F(DataProtection, KeyFileIsCreatedOnceWithOwnerOnlyAccess) {
  // With an empty mask, the mode 0600 checked below must come from the code that creates the file,
  // not from the umask of the process.
  const mode_t saved = umask(0);
  const std::string stored = ProtectText("secret");
  umask(saved);
  EXPECT_EQ(MachineKeyFileName(), FRoot + "/var/lib/Orvanta/Lumora/MachineKey");
  struct stat st {};
  ASSERT_EQ(stat(MachineKeyFileName().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string key = ReadKey();
  ProtectText("other");
  EXPECT_EQ(ReadKey(), key);
  // No temporary files are left beside it.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(FRoot + "/var/lib/Orvanta/Lumora"))
    ++files;
  EXPECT_EQ(files, 1u);
  EXPECT_EQ(UnprotectText(stored), "secret");
}

TEST_F(DataProtection, TamperedValuesAreErrorsNeverEmptyOrGarbledPasswords) {
  const std::string stored = ProtectText("secret");
  // Puts another character of the Base64 alphabet in place, so the value stays well-formed and
  // only its bytes change.
  auto flip = [&](size_t pos) {
    std::string s = stored;
    s[pos] = s[pos] == 'A' ? 'B' : 'A';
    return s;
  };
  // The body begins at 7 and its first 16 characters hold the 12 bytes of the nonce, so 7 + 16 + 2
  // falls in the cipher text. DecodeBase64 skips line breaks and would return the same bytes, so
  // the case with one inside needs a check of the text itself.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"nonce changed", flip(8)},
      {"cipher text changed", flip(7 + 16 + 2)},
      {"tag changed", flip(stored.size() - 4)},
      {"truncated", stored.substr(0, stored.size() - 4)},
      {"extended", stored + "AAAA"},
      {"not Base64", stored.substr(0, 10) + "*" + stored.substr(11)},
      {"line break inside", stored.substr(0, 12) + "\r\n" + stored.substr(12)},
      {"too short for nonce and tag", "$lmdp1$AAAAAAAA"},
      {"prefix only", "$lmdp1$"},
  };
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Failure(value), Damaged);
  }
}

TEST_F(DataProtection, MissingKeyIsAnErrorAndDecryptionDoesNotCreateOne) {
  const std::string stored = ProtectText("secret");
  std::filesystem::remove(MachineKeyFileName());
  EXPECT_EQ(Failure(stored), "The machine key " + MachineKeyFileName() + " is missing");
  EXPECT_FALSE(std::filesystem::exists(MachineKeyFileName()));
  // A new key (another machine's, as far as the old value is concerned) does not open it.
  EXPECT_EQ(UnprotectText(ProtectText("new")), "new");
  EXPECT_EQ(Failure(stored), Damaged);
}

TEST_F(DataProtection, KeyOfTheWrongSizeIsNeverUsedNorReplaced) {
  // Creates the directory of the key file as well, which WriteKey does not do.
  ProtectText("secret");
  for (size_t size : {0, 31, 33}) {
    SCOPED_TRACE(size);
    const std::string bad(size, 'k');
    WriteKey(bad);
    const std::string message = Format("The machine key %s is damaged: %d bytes, not 32", MachineKeyFileName(), size);
    // The value was not made by ProtectText, yet the message is about the key: its size is judged
    // before the value is.
    EXPECT_EQ(Failure("$lmdp1$" + std::string(40, 'A')), message);
    try {
      ProtectText("x");
      ADD_FAILURE() << "protected under a damaged key";
    } catch (const EDataProtectionError& e) {
      EXPECT_EQ(e.Message(), message);
    }
    EXPECT_EQ(ReadKey(), bad);
  }
}

TEST_F(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  // Sized before the threads start, so each writes its own element without a lock. Had two threads
  // used different keys, the values made under the one not in the file would fail to decrypt
  // below.
  std::vector<std::string> stored(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < stored.size(); ++i)
    threads.emplace_back([&stored, i] { stored[i] = ProtectText("secret " + std::to_string(i)); });
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < stored.size(); ++i) EXPECT_EQ(UnprotectText(stored[i]), "secret " + std::to_string(i));
}
