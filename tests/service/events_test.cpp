// The event log: every event's wording in the message table, the source's registration in the
// registry, and the real writer. Events themselves are checked where they are reported, through the
// context's recording writer (host_test, handover_test, change_test).
#include "service/events.h"

#include <gtest/gtest.h>

#include <memory>
#include <type_traits>

#ifdef _WIN32
#include <windows.h>

#include "platform/windows/wide.h"
#endif

#include "base/format.h"
#include "base/paths.h"
#include "platform/event_log.h"
#include "platform/process.h"
#include "service/event_record.h"
#include "support/test_support.h"

namespace korvo {
namespace {

// Runs on every target, since test::eventText fills the wording without the Windows API. The other
// two test groups lean on it: the manager's compiled table is compared with the same eventText
// result, so the texts spelled out here pin both.
TEST(EventMessages, EveryEventIsWordedFromAllItsInsertionStrings) {
  const struct {
    eventEntry entry;
    const char* text;
  } rows[] = {
      {{kEventServiceStarted, eventType::information, {"4242", "8080"}}, "Korvo 系统服务已启动，主程序 PID: 4242，端口: 8080"},
      {{kEventServiceStopped, eventType::information, {"关机"}}, "Korvo 系统服务收到关机请求，已停止"},
      {{kEventServiceStoppedUnclean, eventType::warning, {"停止", "停止主程序失败: 拒绝访问"}},
       "Korvo 系统服务收到停止请求，已停止；停止主程序失败: 拒绝访问，主程序随进程作业结束"},
      {{kEventProgramEnded, eventType::information, {"0"}}, "主程序已自行退出（exit status 0），Korvo 系统服务随之停止"},
      {{kEventProgramFailed, eventType::error, {"主程序异常退出: exit status 3"}},
       "主程序异常退出: exit status 3，Korvo 系统服务随之停止"},
      {{kEventServiceStartFailed, eventType::error, {"启动主程序失败: 系统找不到指定的文件"}},
       "Korvo 系统服务启动失败: 启动主程序失败: 系统找不到指定的文件"},
      {{kEventUpdateDone, eventType::information, {"4.1.0", "4.2.0"}}, "Korvo Pro 更新完成: 4.1.0 -> 4.2.0"},
      {{kEventUpdateFailed, eventType::error, {"新版本启动失败: x"}}, "Korvo Pro 更新失败: 新版本启动失败: x"},
      {{kEventRollbackDone, eventType::information, {"未知", "4.0.0"}}, "Korvo Pro 回滚完成: 未知 -> 4.0.0"},
      {{kEventRollbackFailed, eventType::error, {"恢复目标备份失败: x"}}, "Korvo Pro 回滚失败: 恢复目标备份失败: x"},
  };
  // Only the sizes are compared, so an event added to the table fails here until it gets a row,
  // and each ID should have just one row.
  EXPECT_EQ(test::eventMessages().size(), std::size(rows)) << "an event in the message table that no row checks";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.entry.id);
    // The strings are inserted by position: for kEventServiceStoppedUnclean, "停止" goes in before
    // "请求" and the failure text goes in after the semicolon.
    EXPECT_EQ(test::eventText(r.entry), r.text);
  }
}

#ifdef _WIN32
// What Event Viewer does with an entry: the message table of the event source's file, found by the
// entry's ID and filled with its insertion strings.
TEST(EventMessages, TheManagerCarriesTheMessageTable) {
  auto exe = widen(test::hostPath(KORVO_MANAGER_EXE));
  ASSERT_TRUE(exe.has_value());
  // Mapped as data, so the manager's resources can be read without running any of its code. The
  // wide call is needed because the path may hold characters outside the ANSI code page.
  HMODULE module = LoadLibraryExW(exe->c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr) << GetLastError();
  // Frees the module on every way out, including the early return of a failed ASSERT in the loop.
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, decltype(&FreeLibrary)> owned(module, FreeLibrary);
  // One entry with two plain strings, one with Chinese text in both, and one whose path has a
  // space and backslashes that must come through unchanged.
  const eventEntry entries[] = {
      {kEventServiceStarted, eventType::information, {"4242", "8080"}},
      {kEventServiceStoppedUnclean, eventType::warning, {"关机", "停止主程序失败: 拒绝访问"}},
      {kEventRollbackFailed, eventType::error, {"恢复目标备份失败: C:\\Korvo 安装\\backup"}},
  };
  for (const eventEntry& entry : entries) {
    SCOPED_TRACE(entry.id);
    std::vector<std::wstring> strings;
    // All strings are converted before any pointer is taken: a later push_back could move the
    // strings and leave earlier c_str() pointers dangling.
    for (const std::string& s : entry.strings) strings.push_back(widen(s).value());
    std::vector<DWORD_PTR> args;
    for (const std::wstring& s : strings) args.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
    wchar_t* text = nullptr;
    // ARGUMENT_ARRAY makes the call read args as an array of pointers although the parameter is
    // typed va_list*. ALLOCATE_BUFFER makes it store a new buffer's address in text, hence the
    // cast of &text and the LocalFree below.
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                                  module, entry.id, 0, reinterpret_cast<LPWSTR>(&text), 0,
                                  reinterpret_cast<va_list*>(args.data()));
    ASSERT_NE(length, 0u) << GetLastError();
    // Copied into a string of its own before the buffer is freed. The length leaves out the
    // terminating null.
    std::string shown = narrow(std::wstring_view(text, length));
    LocalFree(text);
    while (!shown.empty() && (shown.back() == '\n' || shown.back() == '\r')) shown.pop_back();
    // Compared after the trailing line breaks are gone, because a message table text ends with one
    // and the expected wording does not.
    EXPECT_EQ(shown, test::eventText(entry));
  }
}
#endif

// The registry keys for real under Wine; elsewhere nothing is ever registered.
TEST(EventSource, RegisteredWithTheHostAsMessageFileAndRemoved) {
  // The process ID keeps runs side by side from registering or removing each other's source.
  const std::string source = sformat("KorvoTest-%d", currentProcessID());
  const std::string host = "C:\\Korvo 安装 目录\\bin\\korvo-service.exe";
  ASSERT_TRUE(test::isOk(platformRegisterEventSource(source, host)));
  // Two layers: the outer result says whether the lookup worked, the inner optional whether the
  // source is registered. A missing source is therefore an empty value and no error.
  auto found = platformEventSourceRegistration(source);
  ASSERT_TRUE(found.has_value()) << found.error().message();
#ifdef _WIN32
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->messageFile, host);
  EXPECT_EQ((*found)->typesSupported, 7u);
  ASSERT_TRUE(test::isOk(platformDeregisterEventSource(source)));
  found = platformEventSourceRegistration(source);
  ASSERT_TRUE(found.has_value());
  EXPECT_FALSE(found->has_value());
  // A second removal reports notFound on Windows, while the other targets, which register nothing,
  // report success for the same call.
  EXPECT_TRUE(platformDeregisterEventSource(source).is(systemErrorKind::notFound));
#else
  EXPECT_FALSE(found->has_value());
  EXPECT_TRUE(test::isOk(platformDeregisterEventSource(source)));
#endif
}

TEST(EventSource, TheRealWriterAcceptsAnEntry) {
  // This source is not registered first. Windows still accepts the entry and puts it in the
  // Application log, which is why that log is opened below.
  const std::string source = sformat("KorvoTest-%d", currentProcessID());
  const eventEntry entry{kEventUpdateDone, eventType::information, {"4.1.0", "4.2.0 测试"}};
  ASSERT_TRUE(test::isOk(platformReportEvent(source, entry)));
#ifdef _WIN32
  // Read back where the log keeps records (Windows); Wine's event log keeps none.
  HANDLE log = OpenEventLogW(nullptr, L"Application");
  ASSERT_NE(log, nullptr) << GetLastError();
  std::vector<BYTE> buffer(64 * 1024);
  DWORD read = 0, needed = 0;
  // Reads from the newest record back, so the entry just written should lie within the first 64 KB
  // and one read is enough.
  const BOOL ok = ReadEventLogW(log, EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                                static_cast<DWORD>(buffer.size()), &read, &needed);
  // Saved at once, because CloseEventLog may overwrite the thread's last error before it is
  // examined.
  const DWORD code = GetLastError();
  bool seen = false;
  // Records vary in size, so each one's Length leads to the next. After a failed read the loop
  // does not run at all.
  for (DWORD at = 0; ok && at < read;) {
    auto* record = reinterpret_cast<EVENTLOGRECORD*>(buffer.data() + at);
    // The source name follows the fixed part of the record directly, as null-terminated wide text.
    const auto* name = reinterpret_cast<const wchar_t*>(record + 1);
    if (widen(source).value_or(L"") == name && record->EventID == entry.id) seen = true;
    at += record->Length;
  }
  CloseEventLog(log);
  // Only an empty log skips the test. Any other read failure leaves seen false and fails it. The
  // log is closed beforehand because GTEST_SKIP returns.
  if (!ok && code == ERROR_HANDLE_EOF) GTEST_SKIP() << "the event log keeps no records here (Wine); the write succeeded";
  EXPECT_TRUE(seen);
#endif
}

}  // namespace
}  // namespace korvo
