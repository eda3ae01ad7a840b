// Conversion at the Win32 boundary: text that is not UTF-8 is refused, never replaced, so no call
// reaches a file or an object under a name other than the one given.
#ifdef _WIN32
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "platform/windows/wide.h"
#include "support/test_support.h"

namespace korvo {
namespace {

TEST(Widen, ConvertsUtf8AndRefusesAnythingElse) {
  auto chinese = widen("测试 \xF0\x9F\x98\x80");  // a character outside the BMP becomes a pair
  ASSERT_TRUE(chinese.has_value()) << chinese.error().message();
  EXPECT_EQ(*chinese, std::wstring(L"\u6D4B\u8BD5 \xD83D\xDE00"));
  for (std::string bad : {"\xFF\xFE.txt", "a\xC0\xAF", "\xED\xA0\x80", "\xE6\xB5"}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    auto w = widen(bad);
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().is(systemErrorKind::invalidName)) << w.error().message();
  }
}

TEST(Widen, FileLayerRefusesNamesThatAreNotUtf8) {
  test::tempDir dir;
  auto created = createExclusive(joinPath({dir.path(), "\xFF\xFE.txt"}), 0644);
  ASSERT_FALSE(created.has_value());
  EXPECT_TRUE(created.error().is(systemErrorKind::invalidName)) << created.error().message();
  EXPECT_TRUE(makeDirs(joinPath({dir.path(), "a", "\xFF", "b"}), 0755));
  EXPECT_EQ(test::listDir(dir.path()), std::vector<std::string>{"a"});
  EXPECT_TRUE(test::listDir(joinPath({dir.path(), "a"})).empty());
}

}  // namespace
}  // namespace korvo
#endif
