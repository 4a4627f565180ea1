// The web-file list over the table WEBFILE: bytes of any value survive storing and loading,
// in the order of the IDs.
#include "Core.WebFiles.h"

#include <gtest/gtest.h>

#include "DBFixture.h"

namespace {

std::unique_ptr<TCoreWebFileItem> File(const std::string& name, TBytes bytes) {
  auto file = std::make_unique<TCoreWebFileItem>();
  file->SetName(name);
  file->Bytes = std::move(bytes);
  return file;
}

using WebFilesTest = CoreDBTest;

TEST_F(WebFilesTest, BytesOfAnyValueSurviveTheTableInOrderOfID) {
  TBytes binary(70000);
  for (size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<uint8_t>(i * 7);
  binary[0] = 0;
  binary[1] = 0xFF;
  TCoreWebFileList list;
  list.AddItem(File("b.css", TBytes{'x'}));
  list.AddItem(File("Logo.PNG", binary));
  // A later row with a smaller ID loads first.
  Exec("UPDATE WEBFILE SET ID = 0 WHERE NAME = 'Logo.PNG'");
  EXPECT_EQ(Query("SELECT NAME, typeof(BYTES), length(BYTES) FROM WEBFILE ORDER BY ID"),
            (std::vector<std::string>{"Logo.PNG|blob|70000", "b.css|blob|1"}));

  TCoreWebFileList loaded;
  loaded.LoadAll();
  ASSERT_EQ(loaded.Count(), 2);
  EXPECT_EQ(loaded[0]->Name(), "Logo.PNG");
  EXPECT_EQ(loaded[0]->ID(), 0u);
  EXPECT_EQ(loaded[0]->Bytes, binary);
  EXPECT_EQ(loaded[1]->Name(), "b.css");
  EXPECT_EQ(loaded[1]->Bytes, TBytes{'x'});
}

// An empty file is bound as NULL, which the column refuses: the upload fails and nothing is
// kept.
TEST_F(WebFilesTest, AnEmptyFileIsRefusedAndNotKept) {
  TCoreWebFileList list;
  EXPECT_ANY_THROW(list.AddItem(File("empty.txt", {})));
  EXPECT_EQ(list.Count(), 0);
  EXPECT_TRUE(Query("SELECT * FROM WEBFILE").empty());
}

}  // namespace
