// The shared-memory endpoint against what only POSIX systems let happen: a
// ring name taken first by another user, a /dev/shm too small for the ring,
// many rings in one process, and a creator killed during its set-up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"
#include "support/child_process.h"
#include "support/recording_listener.h"

#include "platform/platform.h"

namespace {

using namespace std::chrono_literals;
using Comm = std::unique_ptr<IQZComm, decltype(&QZComm_Release)>;
using qztest::Ev;
using qztest::RecordingClientListener;
using qztest::RecordingServerListener;

constexpr int kBlock = 16;
int RingBytes(int blockSize) { return (blockSize + 4) * 64 + 8; }
std::string ShmPath(const std::string& share) { return "/dev/shm/QZ" + share; }
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Another user's object under our ring's name, with a forged block waiting
// and that user's shared lock held, made by a child that drops to `uid`; or
// (forge false) an object of `size` zero bytes. Returns the child's pid, or -1.
pid_t PlantForeignRing(const std::string& path, uid_t uid, mode_t mode, bool forge = true,
                       off_t size = RingBytes(kBlock)) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    if (uid != geteuid() && (setgid(uid) != 0 || setuid(uid) != 0)) _exit(2);
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
    if (fd < 0 || fchmod(fd, mode) != 0 || ftruncate(fd, size) != 0 || flock(fd, LOCK_SH) != 0)
      _exit(3);
    // writeIndex 1, block 0 of length 5: "FORGE".
    const std::uint32_t words[3] = {0, 1, 5};
    if (forge &&
        (pwrite(fd, words, sizeof words, 0) != sizeof words || pwrite(fd, "FORGE", 5, 12) != 5))
      _exit(4);
    if (write(ready[1], "k", 1) != 1) _exit(5);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  const bool ok = pid > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!ok && pid > 0) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return ok ? pid : -1;
}

struct ForeignCase {
  const char* what;
  bool otherUser;
  mode_t mode;
};
class ShareMemForeignRing : public testing::TestWithParam<ForeignCase> {};

// A ring name made first by someone else, or open to others, is refused with
// a plain line by either side; nothing forged is delivered, and the object
// (not ours) is left alone.
TEST_P(ShareMemForeignRing, StartRefusesARingThatIsNotOursAlone) {
  const ForeignCase& c = GetParam();
  if (c.otherUser && geteuid() != 0) GTEST_SKIP() << "a second user needs root to switch to";
  const uid_t other = 65534; // nobody
  const std::string share = qztest::UniqueName("foreign");
  const std::string path = ShmPath(share);
  const pid_t holder = PlantForeignRing(path, c.otherUser ? other : geteuid(), c.mode);
  ASSERT_GT(holder, 0) << "could not plant the object";
  const std::string line =
      "Sharemem::Start Local\\QZ" + share + " is another user's or open to others, refused\n";
  {
    RecordingServerListener listener;
    Comm server(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
    EXPECT_EQ(ERR_SHAREMEM, server->Start(nullptr, 0, share.c_str(), kBlock));
    EXPECT_TRUE(listener.HasLog(line));
    EXPECT_EQ(0, server->IsConnected(0));
    // A refused Start leaves no reader to say so: one that wrongly runs is
    // given a moment to deliver the planted block.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(0, listener.Count(Ev::Recv)) << "a forged block was delivered";
    RecordingClientListener clientLog;
    Comm client(QZComm_CreateClient(COMM_SHAREMEM, &clientLog), QZComm_Release);
    EXPECT_EQ(ERR_SHAREMEM, client->Start(nullptr, 0, share.c_str(), kBlock));
    EXPECT_TRUE(clientLog.HasLog(line));
  }
  EXPECT_TRUE(Exists(path)) << "someone else's object was removed";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Owners, ShareMemForeignRing,
                         testing::Values(ForeignCase{"OtherUser0600", true, 0600},
                                         ForeignCase{"OtherUser0666", true, 0666},
                                         ForeignCase{"OurUser0666", false, 0666},
                                         ForeignCase{"OurUser0640", false, 0640}),
                         [](const testing::TestParamInfo<ForeignCase>& p) {
                           return std::string(p.param.what);
                         });

// The wake's companion under the ring's name + "~wake" made first by someone
// else, open to others, of the wrong size or not (yet) a companion at all:
// Start fails plainly, as it would without the wake every hand-over after
// idle would wait for the bound, and leaves no ring behind.
struct CompanionCase {
  const char* what;
  bool otherUser;
  mode_t mode;
  off_t size;
};
class ShareMemForeignCompanion : public testing::TestWithParam<CompanionCase> {};

TEST_P(ShareMemForeignCompanion, StartFailsPlainlyAndLeavesNoRing) {
  const CompanionCase& c = GetParam();
  if (c.otherUser && geteuid() != 0) GTEST_SKIP() << "a second user needs root to switch to";
  const std::string share = qztest::UniqueName("wakeshape");
  const std::string path = ShmPath(share) + "~wake";
  const pid_t holder =
      PlantForeignRing(path, c.otherUser ? 65534 : geteuid(), c.mode, false, c.size);
  ASSERT_GT(holder, 0) << "could not plant the object";
  for (const bool consumer : {true, false}) {
    RecordingServerListener serverLog;
    RecordingClientListener clientLog;
    Comm endpoint(consumer ? QZComm_CreateServer(COMM_SHAREMEM, &serverLog)
                           : QZComm_CreateClient(COMM_SHAREMEM, &clientLog),
                  QZComm_Release);
    EXPECT_EQ(ERR_SHAREMEM, endpoint->Start(nullptr, 0, share.c_str(), kBlock));
    EXPECT_EQ(0, endpoint->IsConnected(0));
    bool said = false;
    for (const std::string& line : consumer ? serverLog.Logs() : clientLog.Logs())
      said = said || line.rfind("Sharemem::Start no wake beside the ring, err=", 0) == 0;
    EXPECT_TRUE(said) << (consumer ? "consumer" : "producer");
    EXPECT_FALSE(Exists(ShmPath(share))) << "the ring was left behind";
  }
  EXPECT_TRUE(Exists(path)) << "someone else's object was removed";
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  unlink(path.c_str());
}

INSTANTIATE_TEST_SUITE_P(Shapes, ShareMemForeignCompanion,
                         testing::Values(CompanionCase{"OtherUsers", true, 0600, 16},
                                         CompanionCase{"OpenToOthers", false, 0644, 16},
                                         CompanionCase{"TooSmall", false, 0600, 4},
                                         CompanionCase{"NoMagic", false, 0600, 16}),
                         [](const testing::TestParamInfo<CompanionCase>& p) {
                           return std::string(p.param.what);
                         });

// fdlimit NAME: with the descriptor limit set so that exactly one descriptor
// is left, starts a consumer: the ring takes that one, the wake finds none.
// Exits 0 when Start fails with ERR_SHAREMEM and the line saying so.
QZ_CHILD_ROLE(fdlimit) {
  if (argc < 1) return 2;
  RecordingServerListener listener;
  Comm server(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
  // One whole Start and Stop first, on a name of its own: the sanitizers'
  // check of a virtual call needs descriptors the first time it meets a type,
  // and must not meet one first below the limit.
  const std::string warm = std::string(argv[0]) + "w";
  if (server->Start(nullptr, 0, warm.c_str(), kBlock) != ERR_OK) return 5;
  server->Stop();
  listener.Clear();
  int lowestFree = 0;
  while (fcntl(lowestFree, F_GETFD) != -1) ++lowestFree;
  rlimit before{};
  if (getrlimit(RLIMIT_NOFILE, &before) != 0) return 3;
  const rlimit limit{static_cast<rlim_t>(lowestFree + 1), before.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 3;
  const int rc = server->Start(nullptr, 0, argv[0], kBlock);
  if (setrlimit(RLIMIT_NOFILE, &before) != 0) return 3;
  bool said = false;
  for (const std::string& line : listener.Logs()) {
    std::printf("%s", line.c_str());
    said =
        said || line.find("no wake beside the ring, err=Too many open files") != std::string::npos;
  }
  return rc == ERR_SHAREMEM && said && server->IsConnected(0) == 0 ? 0 : 4;
}

TEST(ShareMemPosix, NoDescriptorLeftForTheWakeFailsStartPlainly) {
  const std::string share = qztest::UniqueName("fdlimit");
  qztest::ChildProcess child;
  ASSERT_TRUE(child.Start("fdlimit", {share}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, qztest::kWait));
  EXPECT_EQ(0, code) << child.Output();
  EXPECT_FALSE(Exists(ShmPath(share))) << "the ring was left behind";
  EXPECT_FALSE(Exists(ShmPath(share) + "~wake"));
}

// smallshm NAME: in a private mount namespace with a 1 MiB /dev/shm, starts a
// ring of about 4 MiB; exits 0 when Start fails with ERR_SHAREMEM and the
// line and leaves /dev/shm empty, 77 when no namespace can be made.
QZ_CHILD_ROLE(smallshm) {
  if (argc < 1) return 2;
  if (unshare(CLONE_NEWNS) != 0) return 77;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (mount("qztest", "/dev/shm", "tmpfs", 0, "size=1m") != 0) return 77;
  RecordingServerListener listener;
  Comm server(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
  if (server->Start(nullptr, 0, argv[0], 65536) != ERR_SHAREMEM) return 3;
  if (!listener.HasLog("create CreateFileMapping err=No space left on device\n")) return 4;
  server.reset();
  DIR* d = opendir("/dev/shm");
  if (d == nullptr) return 5;
  int entries = 0;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++entries;
  closedir(d);
  return entries == 0 ? 0 : 6;
}

TEST(ShareMemPosix, ShmTooSmallForTheRingFailsStartAndLeavesNothing) {
  qztest::ChildProcess child;
  ASSERT_TRUE(child.Start("smallshm", {qztest::UniqueName("small")}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, qztest::kWait));
  if (code == 77) GTEST_SKIP() << "no private mount namespace here (needs root and unshare)";
  EXPECT_EQ(0, code) << "3: Start did not fail, 4: no line, 5/6: /dev/shm not empty, "
                        "256+: killed by a signal";
}

// Far more rings than the mapping layer once kept handles for, all served;
// nothing of them stays in /dev/shm once they are released.
TEST(ShareMemPosix, ManyRingsInOneProcessAreServedAndLeaveNothing) {
  constexpr int kRings = 150;
  std::vector<Comm> rings;
  std::vector<std::string> shares;
  for (int i = 0; i < kRings; ++i) {
    shares.push_back(qztest::UniqueName("many") + std::to_string(i));
    rings.emplace_back(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
    ASSERT_EQ(ERR_OK, rings.back()->Start(nullptr, 0, shares.back().c_str(), kBlock)) << i;
  }
  const std::string m(kBlock, 'x');
  for (Comm& r : rings) EXPECT_EQ(kBlock, r->Send(m.data(), kBlock, 0, 0));
  rings.clear();
  for (const std::string& s : shares) EXPECT_FALSE(Exists(ShmPath(s))) << s;
}

// creator NAME: creates the ring at the default block size (a set-up of a
// few hundred milliseconds) and then waits to be killed.
QZ_CHILD_ROLE(creator) {
  if (argc < 1) return 2;
  Comm client(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
  if (client->Start(nullptr, 0, argv[0], 0) != ERR_OK) return 3;
  std::printf("set up\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(qztest::kWait);
  return 0;
}

// A creator killed during its set-up: a side that opened the ring meanwhile
// says once that it waits, and the set-up nobody does any more is finished,
// so the next blocks arrive.
TEST(ShareMemPosix, SetUpOfAKilledCreatorIsFinishedByTheNextSide) {
  const std::string waiting = "Sharemem::Start waiting for the ring's creator to set it up\n";
  for (int attempt = 0; attempt < 5; ++attempt) {
    const std::string share = qztest::UniqueName("killed") + std::to_string(attempt);
    qztest::ChildProcess creator;
    ASSERT_TRUE(creator.Start("creator", {share}));
    const auto end = std::chrono::steady_clock::now() + qztest::kWait;
    while (!Exists(ShmPath(share)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(100us);
    ASSERT_TRUE(Exists(ShmPath(share)));
    RecordingClientListener log;
    Comm client(QZComm_CreateClient(COMM_SHAREMEM, &log), QZComm_Release);
    ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 0));
    creator.Kill();
    // Still marked as being set up (both indices and block 0's length 0)
    // once the creator is gone? Else it finished first: again.
    HANDLE raw = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Local\\QZ" + share).c_str());
    ASSERT_NE(nullptr, raw);
    std::uint32_t words[3] = {1, 1, 1};
    if (void* v = MapViewOfFile(raw, FILE_MAP_ALL_ACCESS, 0, 0, 12)) {
      std::memcpy(words, v, sizeof words);
      UnmapViewOfFile(v);
    }
    CloseHandle(raw);
    if (words[0] != 0 || words[1] != 0 || words[2] != 0) continue;
    int lines = 0;
    for (const std::string& l : log.Logs()) lines += l == waiting ? 1 : 0;
    EXPECT_EQ(1, lines);

    RecordingServerListener received;
    Comm server(QZComm_CreateServer(COMM_SHAREMEM, &received), QZComm_Release);
    ASSERT_EQ(ERR_OK, server->Start(nullptr, 0, share.c_str(), 0));
    std::atomic<bool> sent{false};
    std::thread sender([&] {
      client->Send("after", 5, 0, 0);
      sent = true;
    });
    const bool arrived = received.WaitFor([&] { return received.Count(Ev::Recv) == 1; }, 10s);
    // The block can arrive before the Send that wrote it has returned.
    const auto sentBy = std::chrono::steady_clock::now() + 10s;
    while (!sent.load() && std::chrono::steady_clock::now() < sentBy)
      std::this_thread::sleep_for(1ms);
    if (!sent.load()) {
      // Still waiting for ever: put the mark away by hand so the thread ends.
      HANDLE h = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, ("Local\\QZ" + share).c_str());
      void* v = MapViewOfFile(h, FILE_MAP_ALL_ACCESS, 0, 0, 12);
      std::int32_t length = 1;
      if (v != nullptr) std::memcpy(static_cast<char*>(v) + 8, &length, 4);
      sender.join();
      UnmapViewOfFile(v);
      CloseHandle(h);
      FAIL() << "Send waited for a set-up that nobody does";
    }
    sender.join();
    EXPECT_TRUE(arrived);
    EXPECT_EQ("after", received.Received());
    return;
  }
  GTEST_SKIP() << "the creator's set-up always ended before it could be killed";
}

// A producer that opens the ring while its creator (the consumer) is still
// setting it up, and writes at once: its first block arrives with its own
// length, never padded by the set-up's publication, and nothing of the
// warm-up arrives. (The order of the set-up's stores that made this fail
// showed in a window of a few instructions; ring_model.py's "setup" scenario
// covers every interleaving of it.)
TEST(ShareMemPosix, EarlyProducerDuringTheSetUpGetsItsFirstBlockThroughWhole) {
  for (int round = 0; round < 10; ++round) {
    const std::string share = qztest::UniqueName("early") + std::to_string(round);
    RecordingServerListener received;
    Comm server(QZComm_CreateServer(COMM_SHAREMEM, &received), QZComm_Release);
    std::thread creator([&] { server->Start(nullptr, 0, share.c_str(), 262144); });
    const auto end = std::chrono::steady_clock::now() + qztest::kWait;
    while (!Exists(ShmPath(share)) && std::chrono::steady_clock::now() < end) {
    }
    Comm client(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
    ASSERT_EQ(ERR_OK, client->Start(nullptr, 0, share.c_str(), 262144));
    EXPECT_EQ(5, client->Send("first", 5, 0, 0));
    creator.join();
    // A block written after it arrives behind it: whatever came before that
    // one has come.
    EXPECT_EQ(4, client->Send("next", 4, 0, 0));
    ASSERT_TRUE(received.WaitFor([&] { return received.Count(Ev::Recv) >= 2; }));
    EXPECT_EQ("firstnext", received.Received()) << "round " << round;
  }
}

// A thread ended inside a listener call (pthread_exit, as an interpreter ends
// a thread that comes back to it while it shuts down) unwinds through the
// endpoint's frames, which must let it pass: swallowing it aborts the
// process. On the host thread: inside the OnLog of a ring Start. On the
// reader: inside OnRecv; a Stop then still finds the reader ended and
// returns.
class ExitingListener : public RecordingServerListener {
public:
  std::atomic<bool> exitInLog{false};
  std::atomic<bool> exitInRecv{false};
  // Stopped inside that OnRecv first, when set.
  std::atomic<IQZComm*> stopBeforeExit{nullptr};
  void OnLog(const char* text, int level) override {
    RecordingServerListener::OnLog(text, level);
    if (exitInLog.exchange(false)) pthread_exit(nullptr);
  }
  void OnRecv(const char* data, int len, int clientId) override {
    RecordingServerListener::OnRecv(data, len, clientId);
    if (!exitInRecv.exchange(false)) return;
    if (IQZComm* endpoint = stopBeforeExit.exchange(nullptr)) endpoint->Stop();
    pthread_exit(nullptr);
  }
};

struct ExitingClientListener : RecordingClientListener {
  std::atomic<bool> exitInLog{false};
  void OnLog(const char* text, int level) override {
    RecordingClientListener::OnLog(text, level);
    if (exitInLog.exchange(false)) pthread_exit(nullptr);
  }
};

struct StartOnThread {
  IQZComm* endpoint;
  const char* share;
};

void* StartThenReturn(void* arg) {
  const auto* job = static_cast<StartOnThread*>(arg);
  (void)job->endpoint->Start(nullptr, 0, job->share, 16);
  return reinterpret_cast<void*>(1); // not reached when the thread is ended
}

class ShareMemThreadExit : public testing::TestWithParam<bool> {};

TEST_P(ShareMemThreadExit, InsideTheOnLogOfStartEndsOnlyThatThread) {
  const bool consumer = GetParam();
  const std::string share = qztest::UniqueName("exit");
  ExitingListener serverListener;
  ExitingClientListener clientListener;
  IQZComm* endpoint = consumer ? QZComm_CreateServer(COMM_SHAREMEM, &serverListener)
                               : QZComm_CreateClient(COMM_SHAREMEM, &clientListener);
  serverListener.exitInLog = true;
  clientListener.exitInLog = true;
  StartOnThread job{endpoint, share.c_str()};
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, StartThenReturn, &job));
  void* result = nullptr;
  ASSERT_EQ(0, pthread_join(thread, &result));
  EXPECT_EQ(PTHREAD_CANCELED == result || result == nullptr, true) << "Start returned";
  // The process goes on, and so does the endpoint.
  endpoint->Stop();
  EXPECT_EQ(ERR_OK, endpoint->Start(nullptr, 0, share.c_str(), 16));
  QZComm_Release(endpoint);
}

INSTANTIATE_TEST_SUITE_P(Roles, ShareMemThreadExit, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Consumer") : std::string("Producer");
                         });

// A thread ended inside the log line of its waiting Send or Loan (the ring's
// writeIndex damaged, then repaired): the call's claim on the ring's next
// block goes with it, so the endpoint's Sends and Loans work on, without a
// Stop or a Start.
struct WaitingCall {
  IQZCommRing* producer;
  bool loan;
};

void* WaitThenReturn(void* arg) {
  const auto* job = static_cast<WaitingCall*>(arg);
  char* block = nullptr;
  (void)(job->loan ? job->producer->Loan(&block) : job->producer->Send("ping", 4, 0, 0));
  return reinterpret_cast<void*>(1); // not reached when the thread is ended
}

class ShareMemThreadExitInWait : public testing::TestWithParam<bool> {};

TEST_P(ShareMemThreadExitInWait, LeavesNoClaimBehind) {
  const std::string share = qztest::UniqueName("exitwait");
  ExitingClientListener listener;
  IQZCommRing* producer = QZComm_CreateRingProducer(&listener);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  const int fd = open(ShmPath(share).c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  void* view = mmap(nullptr, RingBytes(kBlock), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(MAP_FAILED, view);
  std::atomic_ref<std::uint32_t> writeIndex(static_cast<std::uint32_t*>(view)[1]);
  writeIndex.store(999); // out of range: the call waits and says so
  listener.exitInLog = true;
  WaitingCall job{producer, GetParam()};
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, nullptr, WaitThenReturn, &job));
  void* result = nullptr;
  ASSERT_EQ(0, pthread_join(thread, &result));
  EXPECT_NE(reinterpret_cast<void*>(1), result) << "the call returned";
  writeIndex.store(0);
  munmap(view, RingBytes(kBlock));
  EXPECT_EQ(4, producer->Send("next", 4, 0, 0));
  char* block = nullptr;
  EXPECT_EQ(kBlock, producer->Loan(&block));
  EXPECT_EQ(ERR_OK, producer->Cancel());
  QZComm_Release(producer);
}

INSTANTIATE_TEST_SUITE_P(Calls, ShareMemThreadExitInWait, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? std::string("Loan") : std::string("Send");
                         });

TEST(ShareMemPosix, ReaderEndedInsideOnRecvLeavesAStopThatReturns) {
  const std::string share = qztest::UniqueName("exitrecv");
  ExitingListener listener;
  Comm consumer(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
  Comm producer(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
  ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), 16));
  listener.exitInRecv = true;
  ASSERT_EQ(4, producer->Send("ping", 4, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    consumer->Stop();
    stopped = true;
  });
  const auto until = std::chrono::steady_clock::now() + qztest::kWait;
  while (!stopped.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(1ms);
  const bool returned = stopped.load();
  if (!returned) {
    // The join waits for a reader that will never mark its end: the test
    // fails without hanging the run.
    stopper.detach();
    consumer.release();
    FAIL() << "Stop waits for a reader ended inside OnRecv";
  }
  stopper.join();
}

// Stopped inside OnRecv, then ended there: the block the call had goes back
// to the ring and out of the process's registry of blocks held, so a new
// reader on the ring starts and delivers what follows, once.
TEST(ShareMemPosix, ReaderStoppedThenEndedInsideOnRecvLeavesTheRingToTheNextReader) {
  const std::string share = qztest::UniqueName("exitstop");
  ExitingListener listener;
  Comm consumer(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
  Comm producer(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
  ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), 16));
  listener.stopBeforeExit = consumer.get();
  listener.exitInRecv = true;
  ASSERT_EQ(4, producer->Send("ping", 4, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) == 1; }));
  // Joins the ended reader, then starts a new one on the same ring.
  consumer->Stop();
  ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_EQ(4, producer->Send("next", 4, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) >= 2; }))
      << "the new reader delivers nothing";
  EXPECT_EQ("pingnext", listener.Received());
}

// A Clear that could not wait for the reader (it is inside OnRecv) leaves
// the reset to the end of that delivery; the reader is then ended inside
// OnRecv. The reset is still done as the thread unwinds: the blocks the Clear
// dropped never reach the next reader of the endpoint, and (a producer's
// Clear) the producer's next Send finds the ring reset instead of waiting on
// the park until the consumer is stopped.
struct ClearGaveUp {
  bool producerClears;
  const char* line; // what that Clear says when it stops waiting
};
void PrintTo(const ClearGaveUp& c, std::ostream* os) {
  *os << (c.producerClears ? "the producer clears" : "the consumer clears");
}

class ExitOnceClearGaveUp : public RecordingServerListener {
public:
  std::atomic<bool> armed{false};
  // The listener that hears the Clear's line (this one, or the producer's).
  std::atomic<qztest::Recorder*> clearHeard{nullptr};
  std::atomic<const char*> line{nullptr};
  void OnRecv(const char* data, int len, int clientId) override {
    RecordingServerListener::OnRecv(data, len, clientId);
    if (!armed.exchange(false)) return;
    qztest::Recorder* heard = clearHeard.load();
    const std::string text = line.load();
    (void)heard->WaitFor([&] {
      for (const std::string& l : heard->Logs())
        if (l.find(text) != std::string::npos) return true;
      return false;
    });
    pthread_exit(nullptr);
  }
};

class ShareMemClearThenThreadExit : public testing::TestWithParam<ClearGaveUp> {};

TEST_P(ShareMemClearThenThreadExit, ReaderEndedInsideOnRecvStillResetsTheRing) {
  const ClearGaveUp c = GetParam();
  const std::string share = qztest::UniqueName("exitclear");
  ExitOnceClearGaveUp listener;
  RecordingClientListener producerHeard;
  Comm consumer(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
  Comm producer(QZComm_CreateClient(COMM_SHAREMEM, &producerHeard), QZComm_Release);
  ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), 16));
  listener.clearHeard = c.producerClears ? static_cast<qztest::Recorder*>(&producerHeard)
                                         : static_cast<qztest::Recorder*>(&listener);
  listener.line = c.line;
  listener.armed = true;
  ASSERT_EQ(4, producer->Send("ping", 4, 0, 0));
  ASSERT_EQ(5, producer->Send("stale", 5, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] { return listener.Count(Ev::Recv) == 1; }));
  // Waits its while for the reader, says so, and returns; the reader is then
  // ended inside the OnRecv that holds "ping".
  (c.producerClears ? producer : consumer)->Clear();
  // A consumer's Clear that stopped waiting drops what is written before its
  // reset, which the reader does as it unwinds: the Stop joins it first. A
  // producer's park holds the next Send back until the reset is done.
  if (!c.producerClears) consumer->Stop();
  std::atomic<bool> sent{false};
  std::thread next([&] {
    (void)producer->Send("next", 4, 0, 1);
    sent = true;
  });
  const auto until = std::chrono::steady_clock::now() + qztest::kWait;
  while (!sent.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(sent.load()) << "the producer's Send waits on a reset nobody finishes";
  // Joins the ended reader (which would let a waiting Send through), then
  // starts a new one on the same ring.
  consumer->Stop();
  next.join();
  ASSERT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), 16));
  ASSERT_EQ(4, producer->Send("last", 4, 0, 0));
  ASSERT_TRUE(listener.WaitFor([&] {
    return listener.Received().find("last") != std::string::npos;
  })) << listener.Received();
  EXPECT_EQ("pingnextlast", listener.Received());
}

INSTANTIATE_TEST_SUITE_P(
    ByWhoClears, ShareMemClearThenThreadExit,
    testing::Values(ClearGaveUp{false, "Sharemem::Clear reader busy in OnRecv"},
                    ClearGaveUp{true, "Sharemem::Clear no consumer took the reset yet"}),
    [](const testing::TestParamInfo<ClearGaveUp>& p) {
      return p.param.producerClears ? std::string("Producer") : std::string("Consumer");
    });

} // namespace

namespace {

// fork_holder NAME consumer|producer QUIT: starts one endpoint of that role,
// then forks a child that runs on without exec (until QUIT exists, at most a
// minute) and, once that child runs (its fork has returned, the fork
// handlers are done), says "forked PID"; the holder itself is killed by the
// test.
QZ_CHILD_ROLE(fork_holder) {
  if (argc < 3) return 2;
  RecordingServerListener listener;
  const bool consumer = std::strcmp(argv[1], "consumer") == 0;
  Comm endpoint(consumer ? QZComm_CreateServer(COMM_SHAREMEM, &listener)
                         : QZComm_CreateClient(COMM_SHAREMEM, nullptr),
                QZComm_Release);
  if (endpoint->Start(nullptr, 0, argv[0], kBlock) != ERR_OK) return 3;
  const char* quit = argv[2];
  const std::string running = std::string(quit) + ".child";
  const pid_t pid = fork();
  if (pid < 0) return 4;
  if (pid == 0) {
    // Only calls that are safe in the child of a threaded process.
    const int mark = open(running.c_str(), O_CREAT | O_WRONLY, 0600);
    if (mark >= 0) close(mark);
    for (int i = 0; i < 60000 && access(quit, F_OK) != 0; ++i) {
      const timespec ms{0, 1000000};
      nanosleep(&ms, nullptr);
    }
    _exit(0);
  }
  const auto end = std::chrono::steady_clock::now() + qztest::kWait;
  while (access(running.c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > end) return 6;
    std::this_thread::sleep_for(1ms);
  }
  std::remove(running.c_str());
  std::printf("forked %d\n", static_cast<int>(pid));
  std::fflush(stdout);
  std::this_thread::sleep_for(qztest::kWait * 2);
  return 5;
}

// Whether process `pid` (not a child of ours) has ended: gone, or a zombie,
// whose open files are closed already.
bool Ended(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return true;
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // "PID (COMM) STATE ...": the state follows the last parenthesis.
  const char* close = read ? std::strrchr(line, ')') : nullptr;
  return close != nullptr && (close[2] == 'Z' || close[2] == 'X');
}

// The forked child shares its dead parent's open files, the ring's among
// them, so the ring outlives every endpoint of the test until the child is
// gone: ended, however the test ends, before the ring and its companion are
// removed.
struct ForkedChildCleanup {
  std::string quit;
  std::string share;
  pid_t forked = 0;
  void EndChild() {
    if (forked <= 0) return;
    kill(forked, SIGKILL);
    const auto end = std::chrono::steady_clock::now() + qztest::kWait;
    while (!Ended(forked) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    forked = 0;
  }
  ~ForkedChildCleanup() {
    EndChild();
    std::remove(quit.c_str());
    shm_unlink(("/QZ" + share).c_str());
    shm_unlink(("/QZ" + share + "~wake").c_str());
  }
};

// A host that forks after Start (a child that runs on without exec) and then
// dies leaves its role free: the child shares the parent's open files, but
// not the one that holds the role, so the next side of that role starts.
class ShareMemForkedChild : public testing::TestWithParam<const char*> {};

TEST_P(ShareMemForkedChild, KeepsNoRoleOfAParentThatDied) {
  const bool consumer = std::strcmp(GetParam(), "consumer") == 0;
  const std::string share = qztest::UniqueName("fork");
  const std::string quit = qztest::UniqueName("forkq") + ".flag";
  ForkedChildCleanup cleanup{quit, share};
  qztest::ChildProcess holder;
  ASSERT_TRUE(holder.Start("fork_holder", {share, GetParam(), quit}));
  const auto end = std::chrono::steady_clock::now() + qztest::kWait;
  while (holder.Output().find("forked ") == std::string::npos &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(1ms);
  const std::string out = holder.Output();
  const std::size_t at = out.find("forked ");
  ASSERT_NE(std::string::npos, at) << out;
  const pid_t forked = static_cast<pid_t>(std::atoi(out.c_str() + at + 7));
  ASSERT_GT(forked, 0);
  cleanup.forked = forked;
  holder.Kill();
  ASSERT_EQ(0, kill(forked, 0)) << "the forked child is gone already";
  RecordingServerListener serverLog;
  RecordingClientListener clientLog;
  Comm here(consumer ? QZComm_CreateServer(COMM_SHAREMEM, &serverLog)
                     : QZComm_CreateClient(COMM_SHAREMEM, &clientLog),
            QZComm_Release);
  EXPECT_EQ(ERR_OK, here->Start(nullptr, 0, share.c_str(), kBlock))
      << "the role stayed with the forked child of a holder that died";
  EXPECT_EQ(0, kill(forked, 0)) << "the forked child ended before the Start";
  // With the child gone, our endpoint is the ring's last holder (the
  // cleanup removes the ring and its companion in any case).
  cleanup.EndChild();
  here.reset();
}

INSTANTIATE_TEST_SUITE_P(Roles, ShareMemForkedChild, testing::Values("consumer", "producer"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           return std::string(p.param) == "consumer" ? "Consumer" : "Producer";
                         });

} // namespace

namespace {

// Waits up to `deadline` for the shared lock on fd, as an opener that found
// the name takes it; false while someone still holds the exclusive lock.
bool SharedLockWithin(int fd, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (flock(fd, LOCK_SH | LOCK_NB) != 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A host that forks without exec while a ring is started and then stops it:
// the child still maps its copy of the ring, but holds none of it (its copy
// is abandoned, never used), so the ring goes with the parent's Stop while
// the child lives, an opener that found the name before the Stop gets its
// shared lock, and a third endpoint starts at once rather than waiting for
// the child to end.
TEST(ShareMemPosix, ForkedChildThatMapsTheRingLeavesItToTheParentAndNoOpenerWaiting) {
  const std::string share = qztest::UniqueName("forkmap");
  const std::string path = ShmPath(share);
  Comm producer(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
  ASSERT_EQ(ERR_OK, producer->Start(nullptr, 0, share.c_str(), kBlock));
  ASSERT_EQ(4, producer->Send("kept", 4, 0, 0));
  int quit[2];
  ASSERT_EQ(0, pipe(quit));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Keeps every descriptor and view of the parent until told (or a
    // minute); only calls that are safe in the child of a threaded process.
    close(quit[1]);
    char c;
    alarm(60);
    while (read(quit[0], &c, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  close(quit[0]);
  // An opener that found the name before the Stop.
  const int early = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  EXPECT_GE(early, 0);
  producer->Stop();
  if (early >= 0) {
    EXPECT_TRUE(SharedLockWithin(early, 1s))
        << "the forked child holds the exclusive lock of its parent's last let-go";
    close(early);
  }
  // At once, or as soon as the child's fork handler has dropped its copies
  // of the parent's descriptions (fork returns in the parent first).
  const auto giveUp = std::chrono::steady_clock::now() + qztest::kWait;
  while (Exists(path) && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(Exists(path)) << "the forked child kept the ring its parent let go of";
  RecordingServerListener listener;
  Comm consumer(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
  EXPECT_EQ(ERR_OK, consumer->Start(nullptr, 0, share.c_str(), kBlock));
  // The child ends without letting go, as a crash does; the last holder of
  // ours then removes the ring.
  close(quit[1]);
  int code = -1;
  EXPECT_TRUE(qztest::WaitForProcess(child, &code, qztest::kWait));
  EXPECT_EQ(0, code);
  consumer.reset();
  EXPECT_FALSE(Exists(path)) << "the ring outlived its last holder";
}

// An object under the ring's name whose exclusive lock a process keeps (one
// stopped while removing it, say): a Start waits for it only up to its bound
// and then fails plainly, rather than hanging for as long as that process
// lives.
TEST(ShareMemPosix, StartFailsPlainlyWhileSomeoneKeepsTheExclusiveLock) {
  const std::string share = qztest::UniqueName("exlock");
  const std::string path = ShmPath(share);
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(ready[0]);
    const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0 || fchmod(fd, 0600) != 0 || ftruncate(fd, RingBytes(kBlock)) != 0 ||
        flock(fd, LOCK_EX) != 0 || write(ready[1], "k", 1) != 1)
      _exit(3);
    alarm(60);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  const bool planted = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  if (!planted) qztest::KillProcess(holder);
  ASSERT_TRUE(planted) << "could not plant the locked object";
  RecordingServerListener listener;
  Comm consumer(QZComm_CreateServer(COMM_SHAREMEM, &listener), QZComm_Release);
  std::atomic<int> rc{-1};
  std::atomic<bool> done{false};
  std::thread starter([&] {
    rc = consumer->Start(nullptr, 0, share.c_str(), kBlock);
    done = true;
  });
  const auto end = std::chrono::steady_clock::now() + qztest::kWait;
  while (!done && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  const bool ended = done;
  // A Start that waits on is let go by the holder's end, so the test ends.
  qztest::KillProcess(holder);
  starter.join();
  EXPECT_TRUE(ended) << "Start waited past " << qztest::kWait.count() << " ms";
  if (ended) {
    EXPECT_EQ(ERR_SHAREMEM, rc.load());
    EXPECT_TRUE(listener.HasLog("create CreateFileMapping err=Device or resource busy\n"));
  }
  consumer.reset();
  std::remove(path.c_str());
}

// fork_first NAME TRIALS: in a fresh process per trial, one thread makes the
// process's first ring Start while the main thread forks into it (0 to
// 400 us after it began); the child starts a ring of its own under a bound.
// Prints "hung N of TRIALS" and fails when any child did not finish.
QZ_CHILD_ROLE(fork_first) {
  if (argc < 2) return 2;
  const int trials = std::atoi(argv[1]);
  int hung = 0;
  for (int t = 0; t < trials; ++t) {
    const pid_t trial = fork();
    if (trial < 0) return 3;
    if (trial == 0) {
      Comm first(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
      const std::string name = std::string(argv[0]) + "-" + std::to_string(getpid());
      std::atomic<bool> go{false};
      std::thread starter([&] {
        go = true;
        first->Start(nullptr, 0, name.c_str(), kBlock);
      });
      while (!go) {
      }
      const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds((t * 7) % 400);
      while (std::chrono::steady_clock::now() < at) {
      }
      const pid_t child = fork();
      if (child == 0) {
        alarm(10);
        Comm own(QZComm_CreateClient(COMM_SHAREMEM, nullptr), QZComm_Release);
        const std::string mine = name + "-c";
        const int rc = own->Start(nullptr, 0, mine.c_str(), kBlock);
        own.reset();
        _exit(rc == ERR_OK ? 0 : 4);
      }
      int code = -1;
      const bool finished = child > 0 && qztest::WaitForProcess(child, &code, 2000ms);
      starter.join();
      first.reset();
      _exit(finished ? 0 : 9);
    }
    int code = -1;
    if (!qztest::WaitForProcess(trial, &code, qztest::kWait * 2)) return 5;
    if (code == 9) ++hung;
  }
  std::printf("hung %d of %d\n", hung, trials);
  return hung == 0 ? 0 : 1;
}

// A fork made while another thread is inside the process's very first ring
// Start leaves the child able to start rings of its own: nothing the child
// needs is half made or locked by a thread it does not have.
TEST(ShareMemPosix, ForkDuringTheFirstStartLeavesTheChildAbleToStart) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizers' allocators are not made ready for a fork's child (glibc's
  // is): a child forked while the other thread allocates hangs in its first
  // allocation, whatever this library does.
  GTEST_SKIP() << "a sanitizer's allocator hangs the children of a threaded fork";
#endif
  qztest::ChildProcess runner;
  ASSERT_TRUE(runner.Start("fork_first", {qztest::UniqueName("forkfirst"), "300"}));
  int code = -1;
  ASSERT_TRUE(runner.Wait(&code, qztest::kWait * 20)) << runner.Output();
  EXPECT_EQ(0, code) << runner.Output();
}

} // namespace
