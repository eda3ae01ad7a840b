// The layers of src/, kept by reading every #include line.
//
// Arrows point down only. base uses nothing of ours. platform uses base and knows no application
// context. console (output, prompts, terminal input) uses platform and base. frame (the context,
// the logged run, layout, properties, lock, log, tree copy) uses console, platform and base. The
// command folders come next, each allowed the ones before it in this order: control, service,
// backup, update, diagnose. cli, the command table, the option parser and the menus, sees all, and
// so does src/main.cpp, the program's entry. Win32 headers appear only under platform/windows.
// No two headers share a name, so a name says which one is meant without its folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kOrder = {"base",   "platform", "console", "frame",    "control",
                                         "service", "backup",  "update",  "diagnose", "cli"};

std::set<std::string> allowedFrom(const std::string& folder) {
  std::set<std::string> allowed;
  for (const auto& f : kOrder) {
    allowed.insert(f);
    if (f == folder) return allowed;
  }
  return {};
}

const std::set<std::string> kWin32Headers = {"windows.h", "winhttp.h", "bcrypt.h",   "wincrypt.h", "winsock2.h",
                                             "ws2tcpip.h", "iphlpapi.h", "psapi.h",   "tlhelp32.h", "shellapi.h",
                                             "userenv.h",  "aclapi.h",   "winternl.h", "winsvc.h",  "sddl.h"};

struct violation {
  std::string file;
  std::string include;
};

std::vector<violation> scan(const fs::path& src) {
  std::vector<violation> found;
  const std::regex line(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    const fs::path rel = fs::relative(entry.path(), src);
    const std::string relText = rel.generic_string();  // forward slashes on Windows too
    // A file directly in src/ is the program's entry, above every folder.
    const std::string folder = std::next(rel.begin()) == rel.end() ? "cli" : rel.begin()->string();
    const bool win32Allowed = relText.rfind("platform/windows/", 0) == 0;
    const auto allowed = allowedFrom(folder);
    std::ifstream in(entry.path());
    std::string text;
    while (std::getline(in, text)) {
      std::smatch m;
      if (!std::regex_search(text, m, line)) continue;
      const std::string target = m[2];
      if (m[1] == "<") {
        std::string lower = target;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (!win32Allowed && kWin32Headers.count(lower)) found.push_back({relText, target});
        continue;
      }
      const auto slash = target.find('/');
      if (slash == std::string::npos) continue;  // a file beside it
      const std::string targetFolder = target.substr(0, slash);
      if (!allowed.count(targetFolder)) found.push_back({relText, target});
    }
  }
  return found;
}

fs::path sourceRoot() { return fs::path(KORVO_TEST_FIXTURES).parent_path().parent_path() / "src"; }

TEST(IncludeRules, EveryFolderIncludesOnlyTheLayersBelowIt) {
  const fs::path src = sourceRoot();
  ASSERT_TRUE(fs::is_directory(src / "frame")) << src;
  for (const auto& entry : fs::directory_iterator(src)) {
    if (entry.is_directory()) {
      EXPECT_FALSE(allowedFrom(entry.path().filename().string()).empty())
          << "src/" << entry.path().filename().string() << " has no place in the layer order";
    }
  }
  for (const auto& v : scan(src)) ADD_FAILURE() << "src/" << v.file << " may not include " << v.include;
}

TEST(IncludeRules, EveryHeaderHasANameOfItsOwn) {
  std::map<std::string, std::vector<std::string>> byName;
  for (const auto& entry : fs::recursive_directory_iterator(sourceRoot())) {
    if (!entry.is_regular_file() || entry.path().extension() != ".h") continue;
    byName[entry.path().filename().string()].push_back(fs::relative(entry.path(), sourceRoot()).generic_string());
  }
  ASSERT_TRUE(byName.count("app.h"));
  for (const auto& [name, paths] : byName) {
    if (paths.size() < 2) continue;
    std::string all;
    for (const auto& p : paths) all += " src/" + p;
    ADD_FAILURE() << name << " is the name of more than one header:" << all;
  }
}

TEST(IncludeRules, TheScanSeesAnUpwardArrow) {
  const fs::path tmp = fs::temp_directory_path() / "korvo-include-rules-test";
  fs::remove_all(tmp);
  fs::create_directories(tmp / "platform" / "posix");
  fs::create_directories(tmp / "control");
  std::ofstream(tmp / "platform" / "posix" / "x.cpp") << "#include \"frame/app.h\"\n#include \"base/error.h\"\n";
  std::ofstream(tmp / "platform" / "entry_posix.cpp") << "#include \"cli/command_line.h\"\n";
  std::ofstream(tmp / "main.cpp") << "#include \"cli/command_line.h\"\n#include \"platform/process.h\"\n";
  std::ofstream(tmp / "control" / "y.h") << "#include <windows.h>\n#include \"update/update.h\"\n#include \"frame/app.h\"\n";
  auto found = scan(tmp);
  fs::remove_all(tmp);
  std::map<std::string, std::string> byFile;
  for (const auto& v : found) byFile[v.file + " " + v.include] = v.include;
  EXPECT_EQ(found.size(), 4u);
  EXPECT_TRUE(byFile.count("platform/posix/x.cpp frame/app.h"));
  EXPECT_TRUE(byFile.count("platform/entry_posix.cpp cli/command_line.h")) << "an entry under platform/ is platform";
  EXPECT_TRUE(byFile.count("control/y.h windows.h"));
  EXPECT_TRUE(byFile.count("control/y.h update/update.h"));
}

}  // namespace
