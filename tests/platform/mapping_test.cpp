// The named file mappings of the platform seam, with the Windows meaning: a
// create finds an existing mapping, an open finds nothing that does not exist,
// a view never reaches past its mapping, and a mapping lives exactly as long as
// some process holds a handle or a view of it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "support/child_process.h"
#include "support/recording_listener.h"
#include "support/wine.h"

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;
using qztest::ChildProcess;
using qztest::QuitFile;

// Exercises creating, opening, viewing and releasing named mappings, both inside one process and
// against a child process. The small wrappers fix the access flags, so a test varies just the name
// and the size. For the tests across processes the holder role creates a mapping, prints "held"
// and waits for a flag file; the parent waits for that output before it opens the name, then
// either touches the file or kills the child. Whether a mapping still exists is judged by whether
// Open returns null.
constexpr DWORD kSize = 8192;

// Each call yields a fresh name, so a test has to keep the string to reach the same mapping again.
std::string MappingName() { return "Local\\" + qztest::UniqueName("QZmap"); }

HANDLE Create(const std::string& name, DWORD size = kSize) {
  return CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, size, name.c_str());
}
HANDLE Open(const std::string& name) {
  return OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
}
unsigned char* View(HANDLE h, std::size_t size = kSize) {
  return static_cast<unsigned char*>(MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, size));
}

// Polls, because the child's output arrives at its own pace; false means that kWait passed without
// the text.
bool WaitForOutput(const ChildProcess& child, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + qztest::kWait;
  while (std::chrono::steady_clock::now() < end) {
    if (child.Output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

void Touch(const std::string& path) { std::ofstream(path) << "quit"; }

// Creates NAME, fills its first bytes with a pattern, says "held" and keeps it
// until QUITFILE appears (or a deadline passes).
QZ_CHILD_ROLE(holder) {
  // The exit code tells the parent what went wrong: 2 for missing arguments, 3 when the mapping or
  // its view could not be made.
  if (argc < 2) return 2;
  HANDLE h = Create(argv[0]);
  unsigned char* v = h != nullptr ? View(h) : nullptr;
  if (v == nullptr) return 3;
  // The pattern differs from the zeroes of a new mapping from the first byte on: index 0 holds
  // 0x5a and index 1 holds 0x5b.
  for (int i = 0; i < 256; ++i) v[i] = static_cast<unsigned char>(i ^ 0x5a);
  std::printf("held\n");
  // Without the flush the line could stay in the stdio buffer when stdout is not a terminal, and
  // the parent would wait in vain.
  std::fflush(stdout);
  // The deadline ends the child even if the parent dies before it creates the flag file.
  const auto end = std::chrono::steady_clock::now() + qztest::kWait;
  while (std::chrono::steady_clock::now() < end && !std::ifstream(argv[1]).good()) Sleep(2);
  std::remove(argv[1]);
  UnmapViewOfFile(v);
  CloseHandle(h);
  return 0;
}

TEST(Mapping, CreateGivesZeroedBytesAndASecondCreateFindsTheSameMapping) {
  const std::string name = MappingName();
  HANDLE a = Create(name);
  ASSERT_NE(nullptr, a);
  // A valid handle alone does not tell a new mapping from one that was found; the last error does.
  EXPECT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  unsigned char* va = View(a);
  ASSERT_NE(nullptr, va);
  for (DWORD i = 0; i < kSize; ++i) ASSERT_EQ(0, va[i]) << i;
  // Five bytes, "tail" and its null, fill offsets 8187 to 8191, so the check through the second
  // view also proves that the last byte of the mapping is shared.
  std::memcpy(va + kSize - 5, "tail", 5);

  HANDLE b = Create(name);
  ASSERT_NE(nullptr, b);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  unsigned char* vb = View(b);
  ASSERT_NE(nullptr, vb);
  EXPECT_STREQ("tail", reinterpret_cast<char*>(vb + kSize - 5));
  // Written through one view and read through the other: both show the same memory, not copies.
  vb[0] = 7;
  EXPECT_EQ(7, va[0]);

  EXPECT_TRUE(UnmapViewOfFile(va));
  EXPECT_TRUE(UnmapViewOfFile(vb));
  EXPECT_TRUE(CloseHandle(a));
  EXPECT_TRUE(CloseHandle(b));
  EXPECT_EQ(nullptr, Open(name)) << "the last release must remove the mapping";
}

TEST(Mapping, OpenFindsNothingThatWasNeverCreated) {
  EXPECT_EQ(nullptr, Open(MappingName()));
  EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
}

TEST(Mapping, ViewLargerThanTheMappingFailsInsteadOfFaultingLater) {
  const std::string name = MappingName();
  HANDLE h = Create(name, 4096);
  ASSERT_NE(nullptr, h);
  // 4097 is one byte more than the mapping holds, the smallest size that must be refused.
  EXPECT_EQ(nullptr, View(h, 4097));
  EXPECT_EQ(nullptr, View(h, 1 << 20));
  unsigned char* v = View(h, 4096);
  ASSERT_NE(nullptr, v);
  v[4095] = 1; // the last byte of an exact view is reachable
  // A create with a larger size finds the smaller mapping, whose view of the
  // larger size must still fail.
  HANDLE again = Create(name, 8192);
  ASSERT_NE(nullptr, again);
  EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  EXPECT_EQ(nullptr, View(again, 8192));
  CloseHandle(again);
  UnmapViewOfFile(v);
  CloseHandle(h);
}

TEST(Mapping, DetachedPagesKeepTheirBytesAndTheirWritesReachNoOtherView) {
  QZ_SKIP_UNDER_WINE("Wine's copy-on-write pages of a shared view write through to the mapping");
  // Three pages; bytes 5000 to 5099 sit in the middle one. The other view
  // stands for the peer's (or the next run's) view of the same mapping.
  constexpr DWORD size = 3 * 4096;
  const std::string name = MappingName();
  HANDLE h = Create(name, size);
  ASSERT_NE(nullptr, h);
  unsigned char* mine = View(h, size);
  unsigned char* other = View(h, size);
  ASSERT_NE(nullptr, mine);
  ASSERT_NE(nullptr, other);
  for (DWORD i = 0; i < size; ++i) mine[i] = static_cast<unsigned char>(i * 7);

  EXPECT_FALSE(PlatDetachViewPages(mine, size - 10, 11)); // past the view's end
  EXPECT_FALSE(PlatDetachViewPages(mine + 4096, 0, 1));   // not a view's start
  ASSERT_TRUE(PlatDetachViewPages(mine, 5000, 100));
  // Still readable, with the bytes they held; written, they stay ours.
  EXPECT_EQ(static_cast<unsigned char>(5000 * 7), mine[5000]);
  std::memset(mine + 4096, 0xAB, 4096);
  for (DWORD i = 4096; i < 2 * 4096; ++i)
    ASSERT_EQ(static_cast<unsigned char>(i * 7), other[i]) << "byte " << i;
  // The pages around them are still the mapping's, both ways.
  mine[100] = 1;
  EXPECT_EQ(1, other[100]);
  other[3 * 4096 - 1] = 2;
  EXPECT_EQ(2, mine[3 * 4096 - 1]);
  // The other view's writes into the detached page are not seen through it.
  other[5000] = 3;
  EXPECT_EQ(0xAB, mine[5000]);
  EXPECT_TRUE(UnmapViewOfFile(mine));
  EXPECT_TRUE(UnmapViewOfFile(other));
  CloseHandle(h);
}

TEST(Mapping, AViewKeepsTheMappingAliveAfterItsHandleIsClosed) {
  QZ_SKIP_UNDER_WINE("Wine frees a mapping's name with its last handle, even while a view remains");
  const std::string name = MappingName();
  HANDLE h = Create(name);
  ASSERT_NE(nullptr, h);
  unsigned char* v = View(h);
  ASSERT_NE(nullptr, v);
  v[100] = 42;
  // From here on the view v is all that refers to the mapping.
  ASSERT_TRUE(CloseHandle(h));

  HANDLE o = Open(name);
  ASSERT_NE(nullptr, o) << "a view alone must keep the mapping";
  unsigned char* w = View(o);
  ASSERT_NE(nullptr, w);
  EXPECT_EQ(42, w[100]);
  // The second view and handle go first, so that unmapping v gives up the last reference and the
  // Open after it must fail.
  UnmapViewOfFile(w);
  CloseHandle(o);
  UnmapViewOfFile(v);
  EXPECT_EQ(nullptr, Open(name));
}

TEST(Mapping, AnotherProcessesMappingLivesUntilItsHolderLetsGo) {
  const std::string name = MappingName();
  const std::string quit = QuitFile();
  ChildProcess child;
  ASSERT_TRUE(child.Start("holder", {name, quit}));
  ASSERT_TRUE(WaitForOutput(child, "held\n"));

  HANDLE h = Open(name);
  ASSERT_NE(nullptr, h);
  unsigned char* v = View(h);
  ASSERT_NE(nullptr, v);
  for (int i = 0; i < 256; ++i) ASSERT_EQ(i ^ 0x5a, v[i]) << i;
  // This process drops its own view and handle, so the next Open can succeed only through what the
  // child holds.
  UnmapViewOfFile(v);
  CloseHandle(h);
  EXPECT_NE(nullptr, h = Open(name)) << "the child still holds it";
  if (h != nullptr) CloseHandle(h);

  Touch(quit);
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, qztest::kWait));
  EXPECT_EQ(0, code);
  // Checked after Wait has seen the child exit, when its view and handle are gone.
  EXPECT_EQ(nullptr, Open(name));
}

TEST(Mapping, AKilledHolderLeavesNothingThatPoisonsTheNextCreate) {
  const std::string name = MappingName();
  const std::string quit = QuitFile();
  ChildProcess child;
  ASSERT_TRUE(child.Start("holder", {name, quit}));
  ASSERT_TRUE(WaitForOutput(child, "held\n"));
  // The flag file is never created here, so the holder does not reach its own unmap and close; the
  // release has to come from the end of the process.
  child.Kill();

  EXPECT_EQ(nullptr, Open(name));
  HANDLE h = Create(name);
  ASSERT_NE(nullptr, h);
  EXPECT_NE(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
  unsigned char* v = View(h);
  ASSERT_NE(nullptr, v);
  // Zeroes prove a new object: leftovers of the holder would show 0x5a at index 0.
  for (DWORD i = 0; i < kSize; ++i) ASSERT_EQ(0, v[i]) << i;
  UnmapViewOfFile(v);
  CloseHandle(h);
}

#if !defined(_WIN32)
TEST(Mapping, ObjectIsOnlyForItsOwner) {
  const std::string rest = qztest::UniqueName("QZmode");
  HANDLE h = Create("Local\\" + rest);
  ASSERT_NE(nullptr, h);
  struct stat st;
  ASSERT_EQ(0, stat(("/dev/shm/" + rest).c_str(), &st));
  // The mask removes the file type bits, leaving read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(0600u, st.st_mode & 0777u);
  CloseHandle(h);
}

TEST(Mapping, NamesThatAreNoSingleObjectNameAreRefused) {
  const std::string rest = qztest::UniqueName("QZbad");
  // In turn: a slash, a second backslash, nothing after the prefix, the parent directory, and 300
  // characters, more than the 255 that a Linux file name may have. Create and Open must both
  // refuse each of them with the same code.
  for (const std::string& bad :
       {"Local\\" + rest + "/x", "Local\\a\\" + rest, std::string("Local\\"),
        std::string("Local\\.."), std::string(300, 'n')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(nullptr, Create(bad));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
    EXPECT_EQ(nullptr, Open(bad));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_NAME), GetLastError());
  }
  // Windows makes an unnamed mapping for a null name; this layer returns null instead.
  EXPECT_EQ(nullptr,
            CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kSize, nullptr));
}
#endif

} // namespace
