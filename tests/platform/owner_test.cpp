/*
 * Checks the owning wrapper twice: over plain integers whose closes are recorded, and through the
 * platform's real openers. The integer tests read a static record that the fixture resets before
 * each of them, and compare both the values closed and their order. The last test has a Windows
 * and a POSIX form; both keep a raw copy of the value, reset the owner, ask the system whether the
 * value is still open, and then compare the errors of failed opens.
 */
#include "platform/unique_owner.h"

#include <gtest/gtest.h>

#include <vector>

#ifdef _WIN32
#include "platform/windows/handles.h"
#else
#include "platform/posix/descriptors.h"
#endif
#include "platform/syserror.h"
#include "support/test_support.h"

namespace korvo {
namespace {

// Records every close, so a leak or a second close of one value shows.
struct countingTraits {
  using type = int;
  static inline std::vector<int> closed;
  static inline bool closeSucceeds = true;
  // Zero means "holds nothing" here, so the tests use values from 1 up.
  static int invalid() noexcept { return 0; }
  // The value is recorded before the result is given, so a close that reports failure still shows
  // in the list.
  static bool close(int v) noexcept {
    closed.push_back(v);
    return closeSucceeds;
  }
};
using counted = uniqueOwner<countingTraits>;

// The record and the flag are static and outlive a test; ReleaseGivesUpAndCloseReports leaves
// closeSucceeds false, which would carry over without this reset.
class UniqueOwner : public ::testing::Test {
 protected:
  void SetUp() override {
    countingTraits::closed.clear();
    countingTraits::closeSucceeds = true;
  }
};

TEST_F(UniqueOwner, EveryValueIsClosedExactlyOnce) {
  {
    counted a(1);
    counted b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), 1);
    counted c(2);
    c = std::move(b);  // 2 closed, 1 moves on
    EXPECT_EQ(countingTraits::closed, std::vector<int>{2});
    c.reset(3);  // 1 closed
    *c.put() = 4;  // 3 closed, 4 taken from the out-parameter
    EXPECT_EQ(c.get(), 4);
    counted d;
    // The temporary hands 5 to d and is empty when it is destroyed, so no close is recorded here.
    d = counted(5);
  }  // 5 (declared last) then 4
  EXPECT_EQ(countingTraits::closed, (std::vector<int>{2, 1, 3, 5, 4}));
}

TEST_F(UniqueOwner, ReleaseGivesUpAndCloseReports) {
  counted a(7);
  EXPECT_EQ(a.release(), 7);
  EXPECT_FALSE(a);
  EXPECT_TRUE(a.close());  // nothing held: nothing to fail
  counted b(8);
  countingTraits::closeSucceeds = false;
  // A failed close still empties the owner, so the reset below has nothing left to close and 8 is
  // recorded once.
  EXPECT_FALSE(b.close());
  EXPECT_FALSE(b);
  b.reset();
  EXPECT_EQ(countingTraits::closed, std::vector<int>{8});
}

#ifdef _WIN32
bool handleOpen(HANDLE h) {
  DWORD flags = 0;
  return GetHandleInformation(h, &flags) != 0;
}

TEST(PlatformOwner, OpenersCloseAndKeepTheFailingCallsError) {
  test::tempDir dir;
  std::string path = dir / "文件.txt";
  test::writeText(path, "x");
  auto h = openFileHandle(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, 0);
  ASSERT_TRUE(h.has_value()) << h.error().message();
  HANDLE raw = h->get();
  EXPECT_TRUE(handleOpen(raw));
  // get() leaves ownership with h, so raw is just a number to ask about after the reset. Open
  // nothing between the reset and the check, as the system may hand out the same value again.
  h->reset();
  EXPECT_FALSE(handleOpen(raw));

  auto missing = openFileHandle(dir / "缺少.txt", GENERIC_READ, 0, OPEN_EXISTING, 0, "stat");
  ASSERT_FALSE(missing.has_value());
  // The slash binds tighter than the plus, so the path is joined first and the text around it
  // added afterwards.
  EXPECT_EQ(missing.error().message(), "stat " + dir / "缺少.txt" + ": " + systemMessage(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(missing.error().is(systemErrorKind::notFound));

  auto device = openDeviceHandle(L"\\\\.\\korvo-no-such-device", GENERIC_READ, 0, false);
  ASSERT_FALSE(device.has_value());
  ASSERT_TRUE(device.error().systemCause().has_value());
  EXPECT_NE(device.error().systemCause()->code, 0);
  EXPECT_EQ(device.error().message(), systemMessage(static_cast<long>(device.error().systemCause()->code)));
}
#else
bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(PlatformOwner, OpenersCloseAndKeepTheFailingCallsError) {
  test::tempDir dir;
  std::string path = dir / "文件.txt";
  test::writeText(path, "x");
  auto fd = openDescriptor(path, O_RDONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error().message();
  int raw = fd->get();
  EXPECT_TRUE(descriptorOpen(raw));
  // The caller passed O_RDONLY alone, so the close-on-exec flag has to come from the opener.
  EXPECT_TRUE(::fcntl(raw, F_GETFD) & FD_CLOEXEC);
  fd->reset();
  EXPECT_FALSE(descriptorOpen(raw));

  auto missing = openDescriptor(dir / "缺少.txt", O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "open " + dir / "缺少.txt" + ": " + systemMessage(ENOENT));
  EXPECT_TRUE(missing.error().is(systemErrorKind::notFound));

  auto notDirectory = openDirectory(path);
  ASSERT_FALSE(notDirectory.has_value());
  EXPECT_EQ(notDirectory.error().message(), "open " + path + ": " + systemMessage(ENOTDIR));
}
#endif

}  // namespace
}  // namespace korvo
