/*
 * Builds small ZIP archives in memory, unpacks them into a staging directory and checks what
 * reached the disk and which error came back. The fixture writes the archive beside the staging
 * directory, so content that lands outside it can be seen. Most cases pass a manifest computed
 * from the same items, so that the count and size checks agree and the failure under test is the
 * one reported. Path rules are also tested directly through safeArchivePath, and single entries
 * through writeArchiveEntry with readers and files made for the purpose. Staging is not emptied
 * between extractions, so tests that unpack again clear it themselves where needed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/paths.h"
#include "platform/fs.h"
#include "base/target.h"
#include "update/extract.h"
#include "update/zip_writer.h"

namespace korvo {
namespace {

using test::makeZip;
using test::zipDir;
using test::zipFile;
using test::zipItem;

// Carries the platform's executable suffix, so the archives built here hold the same name that
// findPackageRoot looks for.
const std::string kProgram = std::string("korvo-pro") + kExeSuffix;

// Archive names use "/" while results use the platform's separator. Expected paths go through
// here, and nothing changes where the separator is already "/".
std::string native(std::string path) {
  for (char& c : path)
    if (c == '/') c = pathSeparator();
  return path;
}

updateManifest manifestFor(const std::vector<zipItem>& items) {
  updateManifest m;
  m.fileCount = static_cast<int64_t>(items.size());
  // A declared size wins over the real one: 3000 bytes declared as 100 add 100. The total then
  // agrees with the archive's own claim, and the mismatch has to be found in the entry itself.
  for (const auto& i : items) m.uncompressedSize += static_cast<int64_t>(i.declaredSize.value_or(i.data.size()));
  return m;
}

// A staging directory inside its own work area, so anything written beside it shows.
class ExtractTest : public ::testing::Test {
 private:
  // Must stay above the members below, because they are initialised in order of declaration and
  // work takes its path from here.
  test::tempDir dir;

 protected:
  std::string work = dir.path();
  std::string staging = joinPath({work, "staging"});
  std::string archive = joinPath({work, "package.zip"});

  Error extract(const std::vector<zipItem>& items, const updateManifest& m, const test::zipOptions& o = {}) {
    // Each call replaces the archive but leaves the staging directory as it is. Files from an
    // earlier call would collide with new ones of the same name.
    test::writeText(archive, makeZip(items, o));
    return extractPackage(archive, staging, m);
  }
  Error extract(const std::vector<zipItem>& items) { return extract(items, manifestFor(items)); }
  std::string staged(const std::string& relative) const { return joinPath({staging, native(relative)}); }
  // Nothing but the archive and the staging directory in the work area, nothing at all above it.
  void expectNothingOutsideStaging() const {
    // Compares the complete listing, so any additional name in the work area fails the test,
    // whatever it is called.
    EXPECT_EQ(test::listDir(work), (std::vector<std::string>{"package.zip", "staging"}));
    // From staging, "../../evil.txt" leads out of the work area into its parent directory, so this
    // is where such an entry would land.
    EXPECT_FALSE(test::exists(joinPath({dirName(work), "evil.txt"})));
  }
};

// The root is either empty or ends in "/", as it is simply put in front of each name. static/ has
// no directory entry of its own, so extraction has to create that parent for index.html.
std::vector<zipItem> package(const std::string& root) {
  return {
      zipDir(root + "bin/"),
      zipFile(root + "bin/korvo-manager.exe", "manager"),
      zipDir(root + "korvo/"),
      zipFile(root + "korvo/" + kProgram, std::string(100000, 'k'), 0755),
      zipFile(root + "static/index.html", "<html>"),
      zipFile(root + "application.properties.example", "server.port=8080\n"),
      zipFile(root + "使用说明.md", "说明"),
      zipFile(root + "start.bat", "@echo off"),
  };
}

TEST_F(ExtractTest, RootFolderIsStrippedAndCountsAsAnEntry) {
  for (const std::string& root : {std::string("korvo-pro-4.2.0/"), std::string()}) {
    SCOPED_TRACE(root.empty() ? "no root folder" : root);
    (void)removeAll(staging);
    std::vector<zipItem> items = package(root);
    // The folder's own entry is stripped to nothing on disk but still counts: the manifest says 9
    // entries with it and 8 without.
    if (!root.empty()) items.insert(items.begin(), zipDir(root));
    test::saveSeed(root.empty() ? "package" : "package-root", makeZip(items));
    ASSERT_TRUE(test::isOk(extract(items)));
    EXPECT_EQ(test::listDir(staging), (std::vector<std::string>{"application.properties.example", "bin", "korvo",
                                                               "start.bat", "static", "使用说明.md"}));
    EXPECT_EQ(test::readText(staged("korvo/" + kProgram)), std::string(100000, 'k'));
    EXPECT_EQ(test::readText(staged("使用说明.md")), "说明");
    auto root_ = findPackageRoot(staging);
    ASSERT_TRUE(root_.has_value()) << root_.error().message();
    // The root folder was already removed during extraction, so the package root is the staging
    // directory itself in both rounds.
    EXPECT_EQ(*root_, staging);
    if (!kWindows) {
      // Staging is open to its owner only, while the entries inside keep the modes from the
      // archive, such as 0755 for the program.
      EXPECT_EQ(lstatPath(staging)->mode & 0777, 0700u);
      EXPECT_EQ(lstatPath(staged("korvo/" + kProgram))->mode & 0777, 0755u);
      EXPECT_EQ(lstatPath(staged("start.bat"))->mode & 0777, 0644u);
    }
  }
}

// Leading elements are dropped until one is an allowed top-level name, at any depth:
// "a/b/c/korvo/y" becomes "korvo/y". Neither "docs" nor "a" may appear in staging.
TEST_F(ExtractTest, ElementsBeforeTheFirstTopLevelNameAreDropped) {
  std::vector<zipItem> items = {zipFile("korvo-pro-4.2.0/docs/bin/x.txt", "x"), zipFile("a/b/c/korvo/y", "y")};
  ASSERT_TRUE(test::isOk(extract(items)));
  EXPECT_EQ(test::readText(staged("bin/x.txt")), "x");
  EXPECT_EQ(test::readText(staged("korvo/y")), "y");
  EXPECT_EQ(test::listDir(staging), (std::vector<std::string>{"bin", "korvo"}));
}

std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

TEST(SafeArchivePath, AcceptedAndRefusedNames) {
  using namespace std::string_literals;
  // Elements are counted with the file name: "bin", 126 times "a" and "x" make 128, the most
  // allowed. One more "a" gives 129.
  const std::string depth128 = "bin/" + repeat("a/", 126) + "x";
  const std::string depth129 = "bin/" + repeat("a/", 127) + "x";
  // 16385 characters are well within the path length limit, so only the count of 8192 elements can
  // refuse this name.
  const std::string deep16k = "bin/" + repeat("a/", 8190) + "x";
  // The character outside the basic plane takes two UTF-16 units, so 253 + 2 = 255 fits and 254 +
  // 2 = 256 does not. Counting characters or UTF-8 bytes would give other limits.
  const std::string units255 = "static/" + repeat("中", 253) + "😀";  // a pair counts as two units
  const std::string units256 = "static/" + repeat("中", 254) + "😀";
  // Without its last "/." the name is 32767 long and accepted, so the length is measured on the
  // stored name, while the element limit does not count the "." parts.
  const std::string long32k = "bin/x" + repeat("/.", 16382);  // cleans to bin/x, stored 32769 long
  const std::string unsafe = "更新包包含不安全路径: ";
  // Names are cleaned first: "bin/../korvo/x" is accepted as "korvo/x", but "bin/../../x" climbs
  // out and is refused. Top-level names must match in case, so "Start.BAT" fails at the top and
  // passes below bin/, whereas the "korvo-pro-" folder is recognised in any case. Device names
  // count with an extension too. "bin/../con" cleans to "con" and is refused for not being on the
  // list.
  struct row {
    std::string name;
    std::string want;  // the relative path with "/", "" for skipped, or the error message
    bool ok;
  } rows[] = {
      {"bin/x", "bin/x", true},
      {"./bin/x", "bin/x", true},
      {"/bin/x", "bin/x", true},
      {"bin//./x/", "bin/x", true},
      {"bin/../korvo/x", "korvo/x", true},
      {"start.bat", "start.bat", true},
      {"bin/Start.BAT", "bin/Start.BAT", true},
      {"korvo-pro-4.2.0/static/a b/中文.js", "static/a b/中文.js", true},
      {"./", "", true},
      {"korvo-pro-4.2.0/", "", true},
      {"KORVO-PRO-x", "", true},
      {"bin/COM10", "bin/COM10", true},
      {"bin/console.log", "bin/console.log", true},
      {"bin/.hidden", "bin/.hidden", true},
      {"Start.BAT", "更新包包含非白名单路径: Start.BAT", false},
      {"README.txt", "更新包包含非白名单路径: README.txt", false},
      {"korvo-pro-4.2.0/README.txt", "更新包包含非白名单路径: korvo-pro-4.2.0/README.txt", false},
      {"Bin/x", "更新包包含非白名单路径: Bin/x", false},
      {"bin\\x", "更新包包含不安全路径: bin\\x", false},
      {"C:/x", "更新包包含不安全路径: C:/x", false},
      {"a:b", "更新包包含不安全路径: a:b", false},
      {"bin/x:stream", "更新包包含不安全路径: bin/x:stream", false},
      {"//server/share/x", "更新包包含不安全路径: //server/share/x", false},
      {"bin/../../x", "更新包包含不安全路径: bin/../../x", false},
      {"../bin/x", "更新包包含不安全路径: ../bin/x", false},
      {"..", "更新包包含不安全路径: ..", false},
      {"bin/CON", "更新包包含不安全路径: bin/CON", false},
      {"bin/nul.txt", "更新包包含不安全路径: bin/nul.txt", false},
      {"bin/Aux.tar.gz", "更新包包含不安全路径: bin/Aux.tar.gz", false},
      {"bin/com1", "更新包包含不安全路径: bin/com1", false},
      {"korvo/LPT9.log", "更新包包含不安全路径: korvo/LPT9.log", false},
      {"bin/COM¹", "更新包包含不安全路径: bin/COM¹", false},
      {"bin/lpt³.txt", "更新包包含不安全路径: bin/lpt³.txt", false},
      {"bin/prn /x", "更新包包含不安全路径: bin/prn /x", false},
      {"bin/x.", "更新包包含不安全路径: bin/x.", false},
      {"bin/x /y", "更新包包含不安全路径: bin/x /y", false},
      {"static/x ", "更新包包含不安全路径: static/x ", false},
      {"bin/../con", "更新包包含非白名单路径: bin/../con", false},
      // A NUL would end the name for the file layer; other control characters and bytes that are
      // not UTF-8 would be written under another name or not shown as stored.
      {"bin\0.bat"s, "更新包包含不安全路径: bin\0.bat"s, false},
      {"application.properties\0.bat"s, "更新包包含不安全路径: application.properties\0.bat"s, false},
      {"bin/a\x01b", "更新包包含不安全路径: bin/a\x01b", false},
      {"bin/tab\there", "更新包包含不安全路径: bin/tab\there", false},
      {"bin/line\nbreak", "更新包包含不安全路径: bin/line\nbreak", false},
      {"static/x\x7f", "更新包包含不安全路径: static/x\x7f", false},
      {"static/x\xc2\x85y", "更新包包含不安全路径: static/x\xc2\x85y", false},  // U+0085, a C1 control
      {"bin/\xff\xfe.txt", "更新包包含不安全路径: bin/\xff\xfe.txt", false},
      {"bin/\xc0\xafx", "更新包包含不安全路径: bin/\xc0\xafx", false},  // an overlong "/"
      {"bin/\xed\xa0\x80", "更新包包含不安全路径: bin/\xed\xa0\x80", false},  // a lone surrogate
      {"static/\xe4\xb8", "更新包包含不安全路径: static/\xe4\xb8", false},  // cut inside a character
      {"static/\xc2\xa0nbsp \xe2\x80\x8b", "static/\xc2\xa0nbsp \xe2\x80\x8b", true},  // not controls
      // Windows' limits: 255 UTF-16 units an element, 32767 a path; and at most 128 elements.
      {depth128, depth128, true},
      {depth129, unsafe + depth129, false},
      {deep16k, unsafe + deep16k, false},
      {units255, units255, true},
      {units256, unsafe + units256, false},
      {long32k.substr(0, long32k.size() - 2), "bin/x", true},
      {long32k, unsafe + long32k, false},
  };
  for (const auto& r : rows) {
    // Printed through gtest so that NUL, control characters and broken UTF-8 appear escaped in a
    // failure report.
    SCOPED_TRACE(testing::PrintToString(r.name));
    auto got = safeArchivePath(r.name);
    if (r.ok) {
      ASSERT_TRUE(got.has_value()) << r.name << ": " << got.error().message();
      // An empty result means that the entry is skipped, which is a success and not an error.
      EXPECT_EQ(*got, native(r.want)) << r.name;
    } else {
      ASSERT_FALSE(got.has_value()) << r.name << " gave " << *got;
      // The message quotes the name exactly as stored, not in its cleaned form and including any
      // NUL byte.
      EXPECT_EQ(got.error().message(), r.want) << r.name;
    }
  }
}

TEST_F(ExtractTest, LinksSpecialFilesAndDangerousBitsAreRefused) {
  zipItem link = zipFile("bin/link", "../../etc/passwd");
  // The upper 16 bits of the external attributes hold the Unix mode. 0120000 is the type of a
  // symbolic link, and 0777 are its permissions.
  link.external = 0120777u << 16;
  zipItem fifo = zipFile("bin/fifo", "");
  // 010000 is the type of a named pipe and 020000, used for the next item, that of a character
  // device.
  fifo.external = 010644u << 16;
  zipItem device = zipFile("bin/dev", "");
  device.external = 020644u << 16;
  zipItem linkedDir = zipDir("bin/d/");
  // The name ends in "/" like a directory, but the type bits say link. The type has to win, or the
  // entry would pass as a plain directory.
  linkedDir.external = 0120777u << 16;
  struct row {
    zipItem item;
    const char* message;
  } rows[] = {
      {link, "更新包包含链接或特殊文件: bin/link"},
      {linkedDir, "更新包包含链接或特殊文件: bin/d/"},
      {fifo, "更新包包含链接或特殊文件: bin/fifo"},
      {device, "更新包包含链接或特殊文件: bin/dev"},
      {zipFile("bin/suid", "x", 04755), "更新包包含危险权限: bin/suid"},
      {zipFile("bin/sgid", "x", 02755), "更新包包含危险权限: bin/sgid"},
      {zipFile("bin/sticky", "x", 01644), "更新包包含危险权限: bin/sticky"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.message);
    (void)removeAll(staging);
    // The ordinary entry comes first, so the listing below shows that extraction had begun, that
    // the earlier file stays and that nothing was created for the refused one.
    std::vector<zipItem> items = {zipFile("bin/ok", "ok"), r.item};
    Error e = extract(items);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), r.message);
    EXPECT_EQ(test::listDir(joinPath({staging, "bin"})), std::vector<std::string>{"ok"});
    expectNothingOutsideStaging();
  }
}

// Archives made on DOS systems carry attribute bits instead of a Unix mode, so permissions have to
// be derived from them. Windows is left out of the checks that compare an exact mode it cannot
// hold.
TEST_F(ExtractTest, ModesFromTheArchive) {
  zipItem readOnly = zipFile("bin/readonly.txt", "r");
  readOnly.creator = test::kDosCreator;
  readOnly.external = 0x21;  // archive + read-only
  zipItem writable = zipFile("bin/writable.txt", "w");
  writable.creator = test::kDosCreator;
  writable.external = 0x20;
  zipItem dosDir = zipDir("static/");
  dosDir.creator = test::kDosCreator;
  // Directory (0x10) together with read-only (0x01); the entry must still come out as a directory.
  dosDir.external = 0x11;
  // An entry without any mode bits must not become a file that nobody can open; it gets 0644.
  zipItem noMode = zipFile("bin/nomode.txt", "n", 0);
  ASSERT_TRUE(test::isOk(extract({readOnly, writable, dosDir, noMode})));
  EXPECT_EQ(lstatPath(staged("bin/readonly.txt"))->mode & 0777, 0444u);
  // The content must be complete although the file ends up read-only, so the mode may not get in
  // the way of writing it.
  EXPECT_EQ(test::readText(staged("bin/readonly.txt")), "r");
  EXPECT_EQ(lstatPath(staged("static"))->kind, fileKind::directory);
  EXPECT_NE(lstatPath(staged("bin/writable.txt"))->mode & 0200, 0u);
  if (!kWindows) {
    EXPECT_EQ(lstatPath(staged("bin/nomode.txt"))->mode & 0777, 0644u);
  }
  (void)setMode(staged("bin/readonly.txt"), 0644);  // so the temporary directory can go
}

TEST_F(ExtractTest, CountsAndSizesAreHeldToTheManifest) {
  // Three entries, the directory included, with 5 + 3 = 8 bytes of content. The cases below move
  // one of these two figures at a time.
  std::vector<zipItem> items = {zipDir("bin/"), zipFile("bin/a", "12345"), zipFile("bin/b", "678")};
  updateManifest m = manifestFor(items);

  updateManifest oneMore = m;
  oneMore.fileCount += 1;
  Error e = extract(items, oneMore);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "更新包文件数不符，期望 4，实际 3");
  // The count is compared before the first entry is written, so a wrong count in either direction
  // leaves nothing in staging.
  EXPECT_TRUE(test::listDir(staging).empty());

  updateManifest oneLess = m;
  oneLess.fileCount -= 1;
  e = extract(items, oneLess);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "更新包文件数不符，期望 2，实际 3");
  EXPECT_TRUE(test::listDir(staging).empty());

  updateManifest tooSmall = m;
  tooSmall.uncompressedSize = 7;  // the second file takes the total to 8
  e = extract(items, tooSmall);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "更新包解压大小超过清单值");
  // The first file's 5 bytes fit within 7 and stay on disk. The second would bring the total to 8
  // and is refused before its file appears.
  EXPECT_EQ(test::listDir(joinPath({staging, "bin"})), std::vector<std::string>{"a"});

  (void)removeAll(staging);
  // A total that is too small can only be known after the last entry, so everything has been
  // unpacked by then. Staging was cleared first because bin/a from the previous case would have
  // collided.
  updateManifest tooLarge = m;
  tooLarge.uncompressedSize = 9;
  e = extract(items, tooLarge);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "更新包解压大小不符，期望 9，实际 8");

  (void)removeAll(staging);
  ASSERT_TRUE(test::isOk(extract(items, m)));
}

TEST_F(ExtractTest, DuplicateFileFailsOnTheSecondCopy) {
  // The names differ in the archive but both lead to bin/a once the root folder is stripped. Files
  // are created as new, so the second fails and the first keeps its content.
  std::vector<zipItem> items = {zipFile("bin/a", "first"), zipFile("korvo-pro-1/bin/a", "second")};
  Error e = extract(items);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.is(systemErrorKind::alreadyExists)) << e.message();
  EXPECT_EQ(test::readText(staged("bin/a")), "first");
  // A directory entry repeated is harmless.
  (void)removeAll(staging);
  EXPECT_TRUE(test::isOk(extract({zipDir("bin/"), zipDir("bin/"), zipFile("bin/a", "x")})));
}

// Extraction itself accepts a package without the program; findPackageRoot is the step that
// refuses it. A directory of the right name gets the same message as a missing file.
TEST_F(ExtractTest, MainProgramMustBeAFile) {
  std::string missing = "更新包缺少 korvo/" + kProgram;
  ASSERT_TRUE(test::isOk(extract({zipFile("korvo/other.exe", "x")})));
  auto r = findPackageRoot(staging);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), missing);

  (void)removeAll(staging);
  ASSERT_TRUE(test::isOk(extract({zipDir("korvo/" + kProgram + "/")})));
  r = findPackageRoot(staging);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), missing);
}

TEST_F(ExtractTest, HostileArchivesFailAndWriteNothingOutside) {
  using namespace std::string_literals;
  // Ends up as 4 + 16384 + 1 = 16389 characters in 8194 elements, far above the 128 allowed.
  std::string deepName;
  for (int i = 0; i < 8192; ++i) deepName += "a/";
  deepName = "bin/" + deepName + "x";
  std::string data(3000, 'z');
  zipItem badCrc = zipFile("bin/a", data);
  // Not the checksum of the data, which only shows once the content has been read.
  badCrc.crc = 1;
  zipItem smaller = zipFile("bin/a", data);
  // The data is 3000 bytes long, so 100 is too small and the 4000 below too large. Each has its
  // own message, as the entry's stream is checked against its own declared size.
  smaller.declaredSize = 100;
  zipItem larger = zipFile("bin/a", data);
  larger.declaredSize = 4000;
  zipItem overlap = zipFile("bin/b", data);
  overlap.sameLocalAs = 1;
  zipItem encrypted = zipFile("bin/a", data);
  // Bit 0 of a ZIP entry's flags marks it as encrypted, and method 12 below is bzip2. Both count
  // as an invalid archive and not as a damaged entry.
  encrypted.flags = 1;
  zipItem bzip2 = zipFile("bin/a", data);
  bzip2.method = 12;
  test::zipOptions zip64Lie;
  zip64Lie.zip64 = true;
  // Claims 281474976710655 entries for an archive that holds one. The count has to be refused
  // before it is used to reserve memory or to drive a loop.
  zip64Lie.count = 0xFFFFFFFFFFFFull;
  test::zipOptions prepended;
  prepended.prefix = std::string(1024, '\0');
  test::zipOptions stub = prepended;
  // The offsets now allow for the 1024 bytes in front, so the archive is consistent in itself. It
  // is refused all the same: a package has to begin at its first byte.
  stub.prefixInOffsets = true;

  const char* notZip = "更新包不是有效的 ZIP";
  struct row {
    const char* what;
    std::vector<zipItem> items;
    test::zipOptions options;
    std::string message;
  } rows[] = {
      {"zip slip", {zipFile("bin/ok", "x"), zipFile("../../evil.txt", "x")}, {}, "更新包包含不安全路径: ../../evil.txt"},
      {"zip slip inside", {zipFile("bin/../../evil.txt", "x")}, {}, "更新包包含不安全路径: bin/../../evil.txt"},
      {"zip slip backslash", {zipFile("bin\\..\\..\\evil.txt", "x")}, {}, "更新包包含不安全路径: bin\\..\\..\\evil.txt"},
      {"absolute drive", {zipFile("C:/evil.txt", "x")}, {}, "更新包包含不安全路径: C:/evil.txt"},
      {"crc", {badCrc}, {}, "zip: checksum error"},
      {"declared smaller", {smaller}, {}, "zip: entry longer than its declared size"},
      {"declared larger", {larger}, {}, "zip: entry shorter than its declared size"},
      {"overlapping entries", {zipFile("bin/x", "x"), zipFile("bin/a", data), overlap}, {}, notZip},
      {"zip64 lying count", {zipFile("bin/a", data)}, zip64Lie, notZip},
      {"prepended bytes", {zipFile("bin/a", data)}, prepended, notZip},
      {"stub with adjusted offsets", {zipFile("bin/a", data)}, stub, notZip},
      {"encrypted", {encrypted}, {}, notZip},
      {"bzip2", {bzip2}, {}, notZip},
      {"device name", {zipFile("bin/ok", "x"), zipFile("bin/CON.txt", "x")}, {}, "更新包包含不安全路径: bin/CON.txt"},
      {"trailing dot", {zipFile("static/evil.", "x")}, {}, "更新包包含不安全路径: static/evil."},
      {"nul in name", {zipFile("bin/ok", "x"), zipFile("bin\0.bat"s, "x")}, {}, "更新包包含不安全路径: bin\0.bat"s},
      {"nul hides the configuration", {zipFile("application.properties\0.bat"s, "x")}, {},
       "更新包包含不安全路径: application.properties\0.bat"s},
      {"not utf-8", {zipFile("bin/\xff\xfe.txt", "x")}, {}, "更新包包含不安全路径: bin/\xff\xfe.txt"},
      {"16 KiB deep name", {zipFile(deepName, "x")}, {}, "更新包包含不安全路径: " + deepName},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    (void)removeAll(staging);
    // Built from the same items, so neither the count nor the total size can fail ahead of the
    // fault each row is about.
    updateManifest m = manifestFor(r.items);
    m.fileCount = static_cast<int64_t>(r.items.size());
    test::saveSeed(std::string("extract-") + r.what, makeZip(r.items, r.options));
    Error e = extract(r.items, m, r.options);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.message(), r.message);
    expectNothingOutsideStaging();
    // Content beyond an entry's declared size never reaches the disk.
    if (auto info = lstatPath(staged("bin/a")); info && info->exists()) {
      // The entry in question is the last item of its row. For the one that declares 100 bytes, at
      // most 100 of its 3000 may be on disk; rows without bin/a skip the check.
      EXPECT_LE(info->size, r.items.back().declaredSize.value_or(data.size()));
    }
  }
}

TEST_F(ExtractTest, WriteEntryChecksItsTargetAndSize) {
  class stringReader final : public byteReader {
   public:
    explicit stringReader(std::string s) : s_(std::move(s)) {}
    Result<size_t> read(std::span<char> b) override {
      // At the end of the string n becomes 0, which a byteReader's caller takes as the end of the
      // content.
      size_t n = std::min(b.size(), s_.size() - at_);
      std::copy_n(s_.data() + at_, n, b.data());
      at_ += n;
      return n;
    }

   private:
    std::string s_;
    size_t at_ = 0;
  };
  // writeArchiveEntry is called directly here, without extractPackage before it, so the staging
  // directory has to be made first. A false Error means success.
  ASSERT_FALSE(makeDirs(staging, 0700));
  // Three bytes against a declared four: the end of the content comes too early, and the message
  // names the relative path.
  stringReader three("abc");
  Error e = writeArchiveEntry(staging, native("bin/x"), 0644, false, three, 4);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "文件解压大小不符: " + native("bin/x"));
  stringReader none("");
  e = writeArchiveEntry(staging, native("../x"), 0644, false, none, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "更新包路径越界");
  // "." stands for the staging directory itself and is refused as an entry, even for a directory.
  e = writeArchiveEntry(staging, ".", 0755, true, none, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "更新包路径越界");
  // An empty path is what safeArchivePath returns for a skipped name, so it succeeds without doing
  // anything.
  EXPECT_TRUE(test::isOk(writeArchiveEntry(staging, "", 0644, false, none, 0)));
}

// A file whose close reports the loss of what was written (a full disk, a network share) is a
// failed entry, not a short file that passes; a failed write is reported and the file still closed.
TEST_F(ExtractTest, WriteEntryReportsAFailedCloseOrWrite) {
  struct failingFile final : entryFile {
    // The counter is a reference to a variable of the test, because the object belongs to
    // writeArchiveEntry and may be gone when the count is checked.
    failingFile(bool failWrite, int& closes) : failWrite(failWrite), closes(closes) {}
    Error write(std::string_view bytes) override {
      if (failWrite) return Error::make("写入失败");
      kept += bytes;
      return {};
    }
    Error close() override {
      ++closes;
      // Exactly one of write and close fails in each round, so the message shows which of the two
      // was reported.
      return failWrite ? Error() : Error::make("关闭失败: 磁盘已满");
    }
    bool failWrite;
    int& closes;
    std::string kept;
  };
  class oneShotReader final : public byteReader {
   public:
    Result<size_t> read(std::span<char> b) override {
      // Hands out all four bytes in one read and then the end; a buffer under four bytes would
      // look like empty content.
      if (done_ || b.size() < 4) return size_t{0};
      std::copy_n("abcd", 4, b.data());
      done_ = true;
      return size_t{4};
    }

   private:
    bool done_ = false;
  };
  ASSERT_FALSE(makeDirs(staging, 0700));
  for (bool failWrite : {false, true}) {
    SCOPED_TRACE(failWrite ? "write" : "close");
    int closes = 0;
    std::string opened;
    // Takes the place of the real file opening, so a close failure can be produced without a full
    // disk. It records the path and ignores the mode.
    auto open = [&](const std::string& path, uint32_t) -> Result<std::unique_ptr<entryFile>> {
      opened = path;
      return std::unique_ptr<entryFile>(std::make_unique<failingFile>(failWrite, closes));
    };
    oneShotReader content;
    // The declared size of 4 matches the reader's content, so the size check cannot be the cause
    // of the error.
    Error e = writeArchiveEntry(staging, native("bin/x"), 0644, false, content, 4, open);
    EXPECT_EQ(e.message(), failWrite ? "写入失败" : "关闭失败: 磁盘已满");
    EXPECT_EQ(opened, joinPath({staging, "bin", "x"}));
    // One close in both rounds: a failed write must not leave the file open, and a failed close
    // must not be tried again.
    EXPECT_EQ(closes, 1);
  }
}

}  // namespace
}  // namespace korvo
