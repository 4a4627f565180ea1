/*
 * Checks a registry kept as text, in two layers. TRegistryText parses, queries and edits the text
 * in memory. TRegistry ties it to a file: Load returns the parsed content, and Edit runs a
 * callback on it and writes the result back only if the callback returns true. Keys and value
 * names are compared without case, and lines that an edit does not concern keep their content. The
 * file tests share a fixture that gives each of them its own folder.
 */
#include "Registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Paths.h"

namespace {

const char* const ServiceKey =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\LMService\\Parameters";
const char* const DriverKey =
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ORVDRV\\Parameters";

// Holds what the parser must cope with: a byte order mark, mixed CRLF and LF line ends, comments,
// a hex value, a malformed dword, a default value under @, a meaningless line, a dword of one
// digit and a name given twice. SYSTEM is spelled differently from ServiceKey, so lookups of the
// first key also test the comparison without case.
const char* const Sample =
    "\xEF\xBB\xBF; written by hand\r\n"
    "\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\LMService\\Parameters]\r\n"
    "\"CommandPort\"=dword:00011170\r\n"
    "\"Description\"=\"Says \\\"hi\\\" at C:\\\\\"\r\n"
    "; a comment inside\n"
    "\"Binary\"=hex:01,02\n"
    "\"Broken\"=dword:xyz\n"
    "@=\"default\"\n"
    "this line means nothing\n"
    "\n"
    "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ORVDRV\\Parameters]\n"
    "\"PoolSize\"=\"3\"\n"
    "\"StartupMode\"=dword:1\n"
    "\"MTUDecrement\"=dword:00000028\n"
    "\"MTUDecrement\"=dword:00000030\n";

class RegistryFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test's name keeps the folders apart, and removing the folder clears what an earlier run
    // left.
    FFolder = MachinePath(std::string("tmp/registry-") + info->name());
    std::filesystem::remove_all(FFolder);
    // The etc folder is deliberately not created here, so the first write has to make it.
    FFileName = FFolder + "/etc/registry.reg";
  }
  std::string Contents() const {
    std::ifstream in(FFileName, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string FFolder, FFileName;
};

}  // namespace

TEST(RegistryText, ReadsTypedValuesWithoutCase) {
  const TRegistryText reg(Sample);
  struct Case {
    const char* Key;
    const char* Name;
    TRegStatus Integer;
    uint32_t IntegerValue;
    TRegStatus Text;
    const char* TextValue;
  };
  // Each value is read both as a number and as a text. rsNoKey means that the key is absent,
  // rsNoValue that only the name is, and rsWrongType that the value exists but not in a readable
  // form of the type asked for. A dword is hexadecimal: 00011170 is 0x11170 = 70000. Of the two
  // MTUDecrement lines, 0x28 and then 0x30, the last one counts.
  const Case cases[] = {
      {ServiceKey, "CommandPort", TRegStatus::rsOK, 70000, TRegStatus::rsWrongType, ""},
      {ServiceKey, "commandport", TRegStatus::rsOK, 70000, TRegStatus::rsWrongType, ""},
      {ServiceKey, "Description", TRegStatus::rsWrongType, 0, TRegStatus::rsOK,
       "Says \"hi\" at C:\\"},
      {ServiceKey, "Binary", TRegStatus::rsWrongType, 0, TRegStatus::rsWrongType, ""},
      {ServiceKey, "Broken", TRegStatus::rsWrongType, 0, TRegStatus::rsWrongType, ""},
      {ServiceKey, "", TRegStatus::rsWrongType, 0, TRegStatus::rsOK, "default"},
      {ServiceKey, "Missing", TRegStatus::rsNoValue, 0, TRegStatus::rsNoValue, ""},
      // The driver ignores a text where it wants a number.
      {DriverKey, "PoolSize", TRegStatus::rsWrongType, 0, TRegStatus::rsOK, "3"},
      {DriverKey, "StartupMode", TRegStatus::rsOK, 1, TRegStatus::rsWrongType, ""},
      {DriverKey, "MTUDecrement", TRegStatus::rsOK, 0x30, TRegStatus::rsWrongType, ""},
      // A key that only has keys below it exists, without values.
      {"hkey_local_machine\\system", "CommandPort", TRegStatus::rsNoValue, 0,
       TRegStatus::rsNoValue, ""},
      {"HKEY_LOCAL_MACHINE\\Software", "X", TRegStatus::rsNoKey, 0, TRegStatus::rsNoKey, ""},
      {"HKEY_LOCAL_MACHINE\\\\System", "X", TRegStatus::rsNoKey, 0, TRegStatus::rsNoKey, ""},
      {"", "X", TRegStatus::rsNoKey, 0, TRegStatus::rsNoKey, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Key) + " / " + c.Name);
    const auto i = reg.ReadInteger(c.Key, c.Name);
    EXPECT_EQ(i.Status, c.Integer);
    // The value is compared only after a successful read, so the 0 and the empty text in the
    // failing rows carry no expectation.
    if (i.OK()) {
      EXPECT_EQ(i.Value, c.IntegerValue);
    }
    const auto t = reg.ReadString(c.Key, c.Name);
    EXPECT_EQ(t.Status, c.Text);
    if (t.OK()) {
      EXPECT_EQ(t.Value, c.TextValue);
    }
  }
  EXPECT_TRUE(reg.KeyExists("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services"));
  // Keys match by whole path parts, so the beginning of System is not a key.
  EXPECT_FALSE(reg.KeyExists("HKEY_LOCAL_MACHINE\\Sys"));
}

TEST(RegistryText, EditsKeepEveryOtherLine) {
  TRegistryText reg(Sample);
  reg.WriteInteger(ServiceKey, "COMMANDPORT", 8702);
  // A raw line break would split the entry over two lines of the file, so breaks, quotes and
  // backslashes must be escaped and come back intact when the text is parsed again below.
  reg.WriteString(DriverKey, "PoolSize", "line\r\nbreak \"quoted\" \\");
  reg.WriteInteger(DriverKey, "MTUDecrement", 40);  // two lines become one
  EXPECT_TRUE(reg.DeleteValue(ServiceKey, "broken"));
  EXPECT_FALSE(reg.DeleteValue(ServiceKey, "broken"));
  reg.WriteInteger("HKEY_LOCAL_MACHINE\\Software\\Orvanta", "New", 0x1F);

  const std::string text = reg.Text();
  EXPECT_NE(text.find("; written by hand\n"), std::string::npos);
  EXPECT_NE(text.find("\"Binary\"=hex:01,02\n"), std::string::npos);
  EXPECT_NE(text.find("this line means nothing\n"), std::string::npos);
  // 8702 is 0x21fe, padded to eight lower-case digits. The line also takes the spelling of the
  // name used in the write.
  EXPECT_NE(text.find("\"COMMANDPORT\"=dword:000021fe\n"), std::string::npos);
  EXPECT_EQ(text.find("Broken"), std::string::npos);
  // The second search starts one character past the first match, so finding nothing proves that a
  // single line is left.
  EXPECT_EQ(text.find("MTUDecrement", text.find("MTUDecrement") + 1), std::string::npos);
  // A key that did not exist is added as a new section, set off by a blank line.
  EXPECT_NE(text.find("\n\n[HKEY_LOCAL_MACHINE\\Software\\Orvanta]\n\"New\"=dword:0000001f\n"),
            std::string::npos);

  const TRegistryText again(text);
  // Parsing and writing out again must change nothing, or repeated edits would slowly alter the
  // file.
  EXPECT_EQ(again.Text(), text);
  EXPECT_EQ(again.ReadInteger(ServiceKey, "CommandPort").Value, 8702u);
  EXPECT_EQ(again.ReadString(DriverKey, "PoolSize").Value, "line\r\nbreak \"quoted\" \\");
  EXPECT_EQ(again.ReadInteger(DriverKey, "MTUDecrement").Value, 40u);
  EXPECT_EQ(again.ReadString(ServiceKey, "Description").Value, "Says \"hi\" at C:\\");

  // Deleting a key takes the keys below it along, here both Parameters keys.
  EXPECT_TRUE(reg.DeleteKey("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet"));
  EXPECT_FALSE(reg.KeyExists(ServiceKey));
  EXPECT_FALSE(reg.KeyExists(DriverKey));
  EXPECT_TRUE(reg.KeyExists("HKEY_LOCAL_MACHINE\\Software\\Orvanta"));
  // System existed only through the keys below it, so it went with them and there is nothing left
  // to delete.
  EXPECT_FALSE(reg.DeleteKey("HKEY_LOCAL_MACHINE\\System"));
}

TEST(RegistryText, RefusesNamesThatTheFileCannotHold) {
  // Starts empty so that the last check can show that no refused write left a section or a value
  // behind.
  TRegistryText reg;
  EXPECT_THROW(reg.WriteInteger("HKEY_LOCAL_MACHINE\\A\\\\B", "X", 1), ERegistryException);
  EXPECT_THROW(reg.WriteInteger("HKEY_LOCAL_MACHINE\\A\nB", "X", 1), ERegistryException);
  EXPECT_THROW(reg.WriteInteger("\\HKEY_LOCAL_MACHINE", "X", 1), ERegistryException);
  // The explicit length keeps the embedded null character; built from a plain literal, the string
  // would end after X.
  EXPECT_THROW(reg.WriteString("HKEY_LOCAL_MACHINE\\A", std::string("X\0Y", 3), ""),
               ERegistryException);
  EXPECT_THROW(reg.WriteString("HKEY_LOCAL_MACHINE\\A", "X", std::string("a\0b", 3)),
               ERegistryException);
  EXPECT_EQ(reg.Text(), "");
}

TEST_F(RegistryFile, MissingFileHasNoKeysAndWritesCreateIt) {
  TRegistry reg(FFileName);
  EXPECT_EQ(reg.Load().ReadInteger(ServiceKey, "CommandPort").Status, TRegStatus::rsNoKey);
  // Nothing is deleted, so the callback returns false, and Edit neither writes nor creates the
  // file.
  EXPECT_FALSE(reg.Edit([](TRegistryText& r) { return r.DeleteValue(ServiceKey, "CommandPort"); }));
  EXPECT_FALSE(std::filesystem::exists(FFileName));

  EXPECT_TRUE(reg.Edit([](TRegistryText& r) {
    r.WriteInteger(ServiceKey, "CommandPort", 8702);
    r.WriteString(ServiceKey, "Description", "Monitors and controls bandwidth usage.");
    return true;
  }));
  EXPECT_EQ(TRegistry(FFileName).Load().ReadInteger(ServiceKey, "CommandPort").Value, 8702u);
  EXPECT_EQ(Contents(), std::string("[") + ServiceKey +
                            "]\n\"CommandPort\"=dword:000021fe\n"
                            "\"Description\"=\"Monitors and controls bandwidth usage.\"\n");
  // Nothing but the file and its lock is left in the folder.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(FFolder + "/etc")) {
    ++files;
    EXPECT_TRUE(entry.path() == FFileName || entry.path() == FFileName + ".lock");
  }
  EXPECT_EQ(files, 2u);
  // An edit that fails half-way leaves the file as it was.
  const std::string before = Contents();
  EXPECT_THROW(reg.Edit([](TRegistryText& r) {
    r.WriteInteger(ServiceKey, "CommandPort", 1);
    // The trailing backslash leaves an empty last path part, which throws. The write before it has
    // already succeeded in memory, but must not reach the file.
    r.WriteInteger("HKEY_LOCAL_MACHINE\\", "Bad", 2);
    return true;
  }),
               ERegistryException);
  EXPECT_EQ(Contents(), before);
  // A change that changes nothing leaves the file alone.
  const auto stamp = std::filesystem::last_write_time(FFileName);
  EXPECT_FALSE(reg.Edit([](TRegistryText& r) { return r.DeleteKey("HKEY_LOCAL_MACHINE\\Software"); }));
  // An equal time stamp shows that the file was not even rewritten with the same content.
  EXPECT_EQ(std::filesystem::last_write_time(FFileName), stamp);
}

TEST_F(RegistryFile, UnreadableFileHasNoKeysAndIsNeverOverwritten) {
  std::filesystem::create_directories(FFileName);  // a folder where the file should be
  TRegistry reg(FFileName);
  EXPECT_FALSE(reg.Load().KeyExists(ServiceKey));
  // A missing file may be created, but something that exists and cannot be read must not be
  // replaced, as its content would be lost.
  EXPECT_THROW(reg.Edit([](TRegistryText& r) {
    r.WriteInteger(ServiceKey, "CommandPort", 1);
    return true;
  }),
               ERegistryException);
  EXPECT_TRUE(std::filesystem::is_directory(FFileName));
}

TEST_F(RegistryFile, ConcurrentWritersLoseNothing) {
  // Each thread has its own TRegistry, so no shared object can put the writers in order. Edit must
  // therefore hold off other writers from its read to its write. Otherwise one thread could write
  // back a text that it read before the other's latest change, and that value would vanish.
  auto writer = [this](const char* prefix) {
    TRegistry reg(FFileName);
    for (uint32_t i = 0; i < 20; ++i) {
      reg.Edit([&](TRegistryText& r) {
        r.WriteInteger(ServiceKey, prefix + std::to_string(i), i);
        return true;
      });
    }
  };
  std::thread a(writer, "A"), b(writer, "B");
  a.join();
  b.join();
  const TRegistryText reg = TRegistry(FFileName).Load();
  for (uint32_t i = 0; i < 20; ++i) {
    EXPECT_EQ(reg.ReadInteger(ServiceKey, "A" + std::to_string(i)).Value, i);
    EXPECT_EQ(reg.ReadInteger(ServiceKey, "B" + std::to_string(i)).Value, i);
  }
}

TEST(Registry, MachineFileLiesUnderTheRoot) {
  EXPECT_EQ(RegistryFileName(), MachinePath("etc/orvanta/registry.reg"));
  // Without a file name TRegistry uses the machine's file, which is why the tests above pass their
  // own.
  EXPECT_EQ(TRegistry().FileName(), RegistryFileName());
}
