#include "platform/fs.h"
#include "platform/fs_internal.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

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
    // The parent is missing here as well, and that too must come back as a value whose exists() is
    // false, not as an error.
    auto underMissing = look(joinPath({dir.path(), "缺少", "文件.txt"}));
    ASSERT_TRUE(underMissing.has_value()) << underMissing.error().message();
    EXPECT_FALSE(underMissing->exists());

    auto malformed = look(dir / malformedName());
    // The streamed text is evaluated only when the assertion fails, which is when malformed holds
    // a value, so the dereference is valid there.
    ASSERT_FALSE(malformed.has_value()) << "a malformed name read as " << (malformed->exists() ? "present" : "missing");
    EXPECT_TRUE(malformed.error().is(systemErrorKind::invalidName)) << malformed.error().message();
  }
  // Nothing to remove under a name that cannot exist is still a failure to say so.
  EXPECT_TRUE(removeAll(dir / malformedName()).is(systemErrorKind::invalidName));
}

// Wine makes no reparse points but links, so the classification of the others is checked here
// by their attributes and tags as Windows reports them.
TEST(WindowsEntryKind, OnlyNameSurrogateReparsePointsAreLinks) {
  constexpr uint32_t directory = 0x10, device = 0x40, reparse = 0x400, archive = 0x20;
  // Bit 0x20000000 of a tag marks a name surrogate: 0xA000000C has it and gives a symlink,
  // 0x80000013 lacks it, so the entry counts as the file or directory its other attributes name.
  // Tag 0 on a reparse point is the exception and is still expected to be a symlink.
  struct row {
    const char* name;
    uint32_t attributes;
    uint32_t tag;
    fileKind want;
  } rows[] = {
      {"plain file", archive, 0, fileKind::regular},
      {"plain directory", directory, 0, fileKind::directory},
      {"device", device, 0, fileKind::other},
      {"symbolic link to a file", reparse | archive, 0xA000000C, fileKind::symlink},
      {"symbolic link to a directory", reparse | directory, 0xA000000C, fileKind::symlink},
      {"junction", reparse | directory, 0xA0000003, fileKind::symlink},
      {"unreadable tag", reparse | archive, 0, fileKind::symlink},
      {"deduplicated file", reparse | archive, 0x80000013, fileKind::regular},
      {"WOF-compressed file", reparse | archive, 0x80000017, fileKind::regular},
      {"cloud placeholder file", reparse | archive, 0x9000001A, fileKind::regular},
      {"cloud placeholder directory", reparse | directory, 0x9000301A, fileKind::directory},
      {"app execution alias", reparse | archive, 0x8000001B, fileKind::regular},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(windowsEntryKind(r.attributes, r.tag), r.want);
  }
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
  // The limit lies ten bytes past the end of the file; the read must return what there is rather
  // than fail or pad.
  auto all = readFilePrefix(path, content.size() + 10);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, content);
  auto whole = readFile(path);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, content);
  auto missing = readFile(dir / "缺少.txt");
  ASSERT_FALSE(missing.has_value());
  // Unlike the lookups above, reading has no value to give for a missing file, so here it is an
  // error.
  EXPECT_TRUE(missing.error().is(systemErrorKind::notFound)) << missing.error().message();
}

// Several threads read one handle at their own offsets; none moves another's position.
TEST(ReadFileAt, ThreadsShareOneHandle) {
  test::tempDir dir;
  std::string path = dir / "共享 读取.bin";
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>('a' + i % 23);
  test::writeText(path, content);
  auto f = openRead(path);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (size_t t = 0; t < mismatches.size(); ++t)
    threads.emplace_back([&, t] {
      std::vector<char> buffer(4099);
      for (size_t offset = t * 7; offset + buffer.size() <= content.size(); offset += 5003) {
        auto n = readFileAt(*f, offset, buffer);
        if (!n || *n != buffer.size() || std::string_view(buffer.data(), *n) != std::string_view(content).substr(offset, *n))
          ++mismatches[t];
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));

  std::vector<char> buffer(100);
  auto tail = readFileAt(*f, content.size() - 10, buffer);
  ASSERT_TRUE(tail.has_value()) << tail.error().message();
  EXPECT_EQ(std::string_view(buffer.data(), *tail), std::string_view(content).substr(content.size() - 10));
  for (uint64_t past : {uint64_t{content.size()}, uint64_t{1} << 40}) {
    auto end = readFileAt(*f, past, buffer);
    ASSERT_TRUE(end.has_value()) << end.error().message();
    EXPECT_EQ(*end, 0u);
  }
}

}  // namespace
}  // namespace korvo
