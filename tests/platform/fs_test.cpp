#include "platform/fs.h"

#include <gtest/gtest.h>

#include <string>

#include "base/paths.h"
#include "base/target.h"
#include "support/test_support.h"

namespace korvo {
namespace {

// A name the system refuses to parse: a character Windows forbids in names, a component longer
// than POSIX allows.
std::string malformedName() { return kWindows ? "坏|名字.txt" : std::string(300, 'n'); }

TEST(FileLookup, MissingIsAnAnswerAMalformedNameAnError) {
  test::tempDir dir;
  using lookup = Result<fileInfo> (*)(const std::string&);
  for (lookup look : {&lstatPath, &statPath}) {
    auto missing = look(dir / "缺少.txt");
    ASSERT_TRUE(missing.has_value()) << missing.error().message();
    EXPECT_FALSE(missing->exists());
    auto underMissing = look(joinPath({dir.path(), "缺少", "文件.txt"}));
    ASSERT_TRUE(underMissing.has_value()) << underMissing.error().message();
    EXPECT_FALSE(underMissing->exists());

    auto malformed = look(dir / malformedName());
    ASSERT_FALSE(malformed.has_value()) << "a malformed name read as " << (malformed->exists() ? "present" : "missing");
    EXPECT_TRUE(malformed.error().is(systemErrorKind::invalidName)) << malformed.error().message();
  }
  // Nothing to remove under a name that cannot exist is still a failure to say so.
  EXPECT_TRUE(removeAll(dir / malformedName()).is(systemErrorKind::invalidName));
}

TEST(ReadFilePrefix, StopsAtTheLimitOrTheEnd) {
  test::tempDir dir;
  std::string path = dir / "内容.txt";
  std::string content(200000, 'x');
  content += "尾";
  test::writeText(path, content);
  auto prefix = readFilePrefix(path, 70000);
  ASSERT_TRUE(prefix.has_value()) << prefix.error().message();
  EXPECT_EQ(*prefix, content.substr(0, 70000));
  auto all = readFilePrefix(path, content.size() + 10);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, content);
  auto whole = readFile(path);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, content);
  auto missing = readFile(dir / "缺少.txt");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(systemErrorKind::notFound)) << missing.error().message();
}

}  // namespace
}  // namespace korvo
