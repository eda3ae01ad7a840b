#include "base/casefold.h"

#include <gtest/gtest.h>

namespace korvo {
namespace {

TEST(CaseFold, FoldsSingleCodePoints) {
  struct row {
    char32_t from, to;
  };
  const row rows[] = {
      {U'A', U'a'},         {U'z', U'z'},          {U'Ä', U'ä'},       {U'Σ', U'σ'},
      {U'ς', U'σ'},         {U'\u1E9E', U'ß'},     {U'ß', U'ß'},       {U'\u212A', U'k'},  // Kelvin sign
      {U'Ā', U'ā'},         {U'\u0130', U'\u0130'},  // dotted capital I folds only by full or Turkic rules
      {U'\U00010400', U'\U00010428'},  // Deseret, outside the BMP
      {U'中', U'中'},        {U'Ａ', U'ａ'},          {U'\u0178', U'ÿ'},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(static_cast<uint32_t>(r.from));
    EXPECT_EQ(foldRune(r.from), r.to);
  }
}

TEST(CaseFold, ComparesPaths) {
  EXPECT_TRUE(equalFold("C:\\Program Files\\Korvo\\KORVO-PRO.EXE", "c:\\program files\\korvo\\korvo-pro.exe"));
  EXPECT_TRUE(equalFold("D:\\安装 目录\\ÄÖÜ\\Korvo-Pro.exe", "d:\\安装 目录\\äöü\\korvo-pro.EXE"));
  EXPECT_FALSE(equalFold("C:\\korvo\\korvo-pro.exe", "C:\\korvo\\korvo-pro.exe "));
  EXPECT_FALSE(equalFold("C:\\korvo", "C:\\korvp"));
  EXPECT_FALSE(equalFold("STRASSE", "straße"));  // full folding would call these equal
  // Bytes that are not UTF-8 equal only themselves.
  EXPECT_TRUE(equalFold("a\xff", "A\xff"));
  EXPECT_FALSE(equalFold("a\xff", "a\xfe"));
  EXPECT_FALSE(equalFold("\xc3", "\xc3\xa4"));
  EXPECT_EQ(foldCase("Korvo ÄΣ 中文\xff"), "korvo äσ 中文\xff");
}

}  // namespace
}  // namespace korvo
