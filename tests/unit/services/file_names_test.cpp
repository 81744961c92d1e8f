// The names of saved files: what a page's name keeps, and the numbered forms of a taken name.
#include "services/file_names.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

TEST(FileNames, NumberedNamesKeepTheEnding) {
  EXPECT_EQ(numbered_name("a.b.csv", 2), "a.b (2).csv");
  EXPECT_EQ(numbered_name("notes", 2), "notes (2)");
  EXPECT_EQ(numbered_name(".profile", 7), ".profile (7)");
}

TEST(FileNames, KeptCharactersNameNoOtherFolderAndHideNothing) {
  EXPECT_EQ(kept_name_characters("../..\\etc/pass wd;$(x).csv"), "etcpasswdx.csv");
  EXPECT_EQ(kept_name_characters("...hidden"), "hidden");
  EXPECT_EQ(kept_name_characters("Report_2026-01.xlsx"), "Report_2026-01.xlsx");
  EXPECT_EQ(kept_name_characters("\xc3\xa9t\xc3\xa9"), "t");
}

}  // namespace
}  // namespace kl
