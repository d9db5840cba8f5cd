// A host as a Windows program sees the library: it links nothing of it, loads
// qzcomm.dll at run time and reaches it only through the three exports and
// the interface's slots.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "qzcomm.h"
#include "support/child_process.h"
#include "support/recording_listener.h"

namespace {

using qztest::Ev;
using qztest::kWait;

using CreateClientFn = IQZComm* (*)(int, IClientListener*);
using CreateServerFn = IQZComm* (*)(int, IServerListener*);
using ReleaseFn = void (*)(IQZComm*);

std::string DllPath() {
  // The build copies the DLL beside this program; the full path keeps the
  // loader from picking any other qzcomm.dll on its search path.
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string s(path, n);
  return s.substr(0, s.find_last_of("\\/") + 1) + "qzcomm.dll";
}

// The library as loaded at run time; unloaded again at the end of a test.
class Library {
public:
  Library() {
    module_ = LoadLibraryA(DllPath().c_str());
    if (module_ == nullptr) return;
    createClient = reinterpret_cast<CreateClientFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "QZComm_CreateClient")));
    createServer = reinterpret_cast<CreateServerFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "QZComm_CreateServer")));
    release = reinterpret_cast<ReleaseFn>(
        reinterpret_cast<void*>(GetProcAddress(module_, "QZComm_Release")));
  }
  ~Library() {
    if (module_ != nullptr) FreeLibrary(module_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool Loaded() const { return module_ != nullptr && createClient && createServer && release; }

  CreateClientFn createClient = nullptr;
  CreateServerFn createServer = nullptr;
  ReleaseFn release = nullptr;

private:
  HMODULE module_ = nullptr;
};

// An endpoint released through the DLL however the test ends. Declared after
// its listener, so that the listener outlives it.
using Endpoint = std::unique_ptr<IQZComm, ReleaseFn>;

unsigned short FreeLoopbackPort() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  unsigned short port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  closesocket(s);
  return port;
}

// The entry point has nothing to set up, but a fault in it shows here: a
// refused attach fails LoadLibrary, work at detach breaks the unload, and a
// thread that used the library and ended meanwhile must not disturb either.
TEST(DllEntryPoint, LoadsUnloadsAndReloadsWithThreadsUsingItInBetween) {
  WSADATA wsa{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const unsigned short closedPort = FreeLoopbackPort();
  for (int round = 0; round < 2; ++round) {
    Library lib;
    ASSERT_TRUE(lib.Loaded()) << "round " << round << ": LoadLibrary of " << DllPath()
                              << " failed: " << GetLastError();
    int result = -1;
    // A failed connect makes the library format an error text on this
    // thread, which keeps it in the thread's own storage until it ends.
    std::thread([&] {
      IQZComm* comm = lib.createClient(COMM_SOCKET, nullptr);
      if (comm == nullptr) return;
      result = comm->Start("127.0.0.1", closedPort, nullptr, 0);
      lib.release(comm);
    }).join();
    EXPECT_EQ(result, ERR_CONNECT) << "round " << round;
  }
  WSACleanup();
}

class DllHost : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa_), 0);
    ASSERT_TRUE(lib_.Loaded()) << "LoadLibrary of " << DllPath() << " failed";
  }
  void TearDown() override { WSACleanup(); }

  WSADATA wsa_{};
  Library lib_;
};

TEST_F(DllHost, TcpClientAndServerExchangeBytesBothWays) {
  qztest::RecordingServerListener srvEvents;
  qztest::RecordingClientListener cliEvents;
  Endpoint server(lib_.createServer(COMM_SOCKET, &srvEvents), lib_.release);
  Endpoint client(lib_.createClient(COMM_SOCKET, &cliEvents), lib_.release);
  ASSERT_NE(server, nullptr);
  ASSERT_NE(client, nullptr);
  const unsigned short port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  ASSERT_EQ(server->Start(nullptr, port, nullptr, 0), ERR_OK);
  ASSERT_EQ(client->Start("127.0.0.1", port, nullptr, 4096), ERR_OK);
  ASSERT_TRUE(srvEvents.WaitFor([&] { return srvEvents.Count(Ev::Connect, 1) == 1; }));

  const std::string up = "request from the client";
  const std::string down = "answer from the server";
  EXPECT_EQ(client->Send(up.data(), static_cast<int>(up.size()), 0, 1),
            static_cast<int>(up.size()));
  ASSERT_TRUE(srvEvents.WaitFor([&] { return srvEvents.ReceivedSize(1) >= up.size(); }));
  EXPECT_EQ(server->Send(down.data(), static_cast<int>(down.size()), 1, 1),
            static_cast<int>(down.size()));
  ASSERT_TRUE(cliEvents.WaitFor([&] { return cliEvents.ReceivedSize() >= down.size(); }));
  EXPECT_EQ(srvEvents.Received(1), up);
  EXPECT_EQ(cliEvents.Received(), down);

  client->Stop();
  EXPECT_TRUE(srvEvents.WaitFor([&] { return srvEvents.Count(Ev::Disconnect, 1) == 1; }));
  client.reset();
  server.reset();
  EXPECT_EQ(cliEvents.Count(Ev::Connect), 1);
  EXPECT_EQ(srvEvents.Count(Ev::Connect), 1);
}

// Every endpoint's table is the same under both compilers: slot 9 is one
// deleting destructor (this and a flags word; bit 0 releases), and the
// server's AddConnect and GetClientCount follow it at 10 and 11. Called here
// by position, as a host of either compiler calls them.
TEST_F(DllHost, SlotsNineToElevenByPosition) {
  using DestroyFn = void* (*)(IQZComm*, unsigned);
  using AddConnectFn = int (*)(IQZComm*, int);
  using CountFn = int (*)(IQZComm*);
  auto slot = [](IQZComm* e, int k) { return (*reinterpret_cast<void***>(e))[k]; };
  qztest::RecordingServerListener srvEvents;
  qztest::RecordingClientListener cliEvents;
  Endpoint server(lib_.createServer(COMM_SOCKET, &srvEvents), lib_.release);
  ASSERT_NE(server, nullptr);
  const unsigned short port = FreeLoopbackPort();
  ASSERT_NE(port, 0);
  ASSERT_EQ(server->Start(nullptr, port, nullptr, 0), ERR_OK);
  IQZComm* client = lib_.createClient(COMM_SOCKET, &cliEvents);
  ASSERT_NE(client, nullptr);
  ASSERT_EQ(client->Start("127.0.0.1", port, nullptr, 4096), ERR_OK);
  ASSERT_TRUE(srvEvents.WaitFor([&] { return srvEvents.Count(Ev::Connect, 1) == 1; }));
  auto count = reinterpret_cast<CountFn>(slot(server.get(), 11));
  EXPECT_EQ(count(server.get()), 1);
  // Slot 10 takes a connected socket into the lowest free client slot: one
  // end of a loopback connection made here.
  SOCKET listening = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  ASSERT_EQ(::getsockname(listening, reinterpret_cast<sockaddr*>(&a), &len), 0);
  SOCKET ours = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::connect(ours, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SOCKET theirs = ::accept(listening, nullptr, nullptr);
  ASSERT_NE(theirs, INVALID_SOCKET);
  closesocket(listening);
  auto add = reinterpret_cast<AddConnectFn>(slot(server.get(), 10));
  EXPECT_EQ(add(server.get(), static_cast<int>(theirs)), 2);
  EXPECT_EQ(count(server.get()), 2);
  // Slot 9 with flags 1 releases the client: the server sees it leave.
  auto destroy = reinterpret_cast<DestroyFn>(slot(client, 9));
  (void)destroy(client, 1);
  EXPECT_TRUE(srvEvents.WaitFor([&] { return srvEvents.Count(Ev::Disconnect, 1) == 1; }));
  // The server owns the socket it took in; its release closes it.
  server.reset();
  closesocket(ours);
}

// The ring endpoint's zero-copy slots follow slot 9 at 10 (Loan), 11
// (Publish) and 12 (Cancel); called here by position, and through the
// header's IQZCommRing.
TEST_F(DllHost, RingSlotsTenToTwelveByPosition) {
  using LoanFn = int (*)(IQZComm*, char**);
  using PublishFn = int (*)(IQZComm*, int);
  using CancelFn = int (*)(IQZComm*);
  auto slot = [](IQZComm* e, int k) { return (*reinterpret_cast<void***>(e))[k]; };
  const std::string name = qztest::UniqueName("dllloan");
  qztest::RecordingServerListener events;
  Endpoint consumer(lib_.createServer(COMM_SHAREMEM, &events), lib_.release);
  Endpoint producer(lib_.createClient(COMM_SHAREMEM, nullptr), lib_.release);
  ASSERT_NE(consumer, nullptr);
  ASSERT_NE(producer, nullptr);
  ASSERT_EQ(consumer->Start(nullptr, 0, name.c_str(), 32), ERR_OK);
  ASSERT_EQ(producer->Start(nullptr, 0, name.c_str(), 32), ERR_OK);
  auto loan = reinterpret_cast<LoanFn>(slot(producer.get(), 10));
  auto publish = reinterpret_cast<PublishFn>(slot(producer.get(), 11));
  auto cancel = reinterpret_cast<CancelFn>(slot(producer.get(), 12));
  char* block = nullptr;
  ASSERT_EQ(loan(producer.get(), &block), 32);
  ASSERT_NE(block, nullptr);
  std::memcpy(block, "first", 5);
  EXPECT_EQ(publish(producer.get(), 5), 5);
  ASSERT_EQ(loan(producer.get(), &block), 32);
  EXPECT_EQ(cancel(producer.get()), ERR_OK);
  EXPECT_EQ(cancel(producer.get()), ERR_RING_NO_LOAN);
  auto* ring = static_cast<IQZCommRing*>(producer.get());
  ASSERT_EQ(ring->Loan(&block), 32);
  std::memcpy(block, "second", 6);
  EXPECT_EQ(ring->Publish(6), 6);
  ASSERT_TRUE(events.WaitFor([&] { return events.Count(Ev::Recv) >= 2; }));
  consumer->Stop();
  std::vector<std::string> got;
  for (const qztest::Event& e : events.Events())
    if (e.kind == Ev::Recv) got.push_back(e.bytes);
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
}

// Winsock keeps its error beside the thread's other last-error values, so
// anything the endpoint calls between the failing send and the message (it
// drops the connection first) could replace it; the text must still be the
// send's own.
TEST_F(DllHost, FailedSendLogsTheSendsOwnError) {
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  qztest::RecordingClientListener events;
  Endpoint client(lib_.createClient(COMM_SOCKET, &events), lib_.release);
  ASSERT_EQ(client->Start("127.0.0.1", ntohs(a.sin_port), nullptr, 0), ERR_OK);
  SOCKET peer = ::accept(listener, nullptr, nullptr);
  ASSERT_NE(peer, INVALID_SOCKET);
  closesocket(peer);
  closesocket(listener);

  // The first sends may still be taken; the peer's reset makes a later one
  // fail, however long it takes to arrive.
  int result = 0;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (result >= 0 && std::chrono::steady_clock::now() < until) {
    result = client->Send("x", 1, 0, 1);
    if (result >= 0) Sleep(1);
  }
  ASSERT_EQ(result, ERR_SEND_FAILED);
  const std::string prefix = "send write failed,error:";
  std::string text;
  for (const std::string& line : events.Logs())
    if (line.rfind(prefix, 0) == 0) text = line.substr(prefix.size());
  ASSERT_FALSE(text.empty()) << "no send failure was logged";
  char success[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, ERROR_SUCCESS,
                 0, success, sizeof success, nullptr);
  std::string ok = success;
  while (!ok.empty() && (ok.back() == '\r' || ok.back() == '\n' || ok.back() == ' ')) ok.pop_back();
  EXPECT_NE(text, ok + "\n") << "the message describes a call that succeeded";
}

TEST_F(DllHost, ServerTakesIpv6AndIpv4ClientsOnOnePort) {
  SOCKET c6 = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
  if (c6 == INVALID_SOCKET) GTEST_SKIP() << "this system has no IPv6 sockets";
  SOCKET c4 = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  qztest::RecordingServerListener events;
  Endpoint server(lib_.createServer(COMM_SOCKET, &events), lib_.release);
  const unsigned short port = FreeLoopbackPort();
  ASSERT_EQ(server->Start(nullptr, port, nullptr, 0), ERR_OK);

  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_addr = in6addr_loopback;
  v6.sin6_port = htons(port);
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(port);
  EXPECT_EQ(::connect(c6, reinterpret_cast<sockaddr*>(&v6), sizeof v6), 0) << WSAGetLastError();
  EXPECT_TRUE(events.WaitFor([&] { return events.Count(Ev::Connect) == 1; }));
  EXPECT_EQ(::connect(c4, reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0) << WSAGetLastError();
  EXPECT_TRUE(events.WaitFor([&] { return events.Count(Ev::Connect) == 2; }));
  EXPECT_EQ(server->GetConnectCount(), 2);
  server.reset();
  closesocket(c6);
  closesocket(c4);
}

TEST_F(DllHost, RestartedServerListensAgainOnTheSamePort) {
  qztest::RecordingServerListener events;
  Endpoint server(lib_.createServer(COMM_SOCKET, &events), lib_.release);
  const unsigned short port = FreeLoopbackPort();
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  v4.sin_port = htons(port);
  for (int round = 1; round <= 2; ++round) {
    ASSERT_EQ(server->Start(nullptr, port, nullptr, 0), ERR_OK) << "round " << round;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&v4), sizeof v4), 0) << "round " << round;
    ASSERT_TRUE(events.WaitFor([&] { return events.Count(Ev::Connect) == round; }));
    // The server closes its side first, so its end of the connection is the
    // one left lingering when it binds the port again.
    server->Stop();
    closesocket(s);
  }
}

// The producer process of the shared-memory exchange: loads the DLL itself
// and writes COUNT numbered blocks of BLOCK bytes into ring NAME.
QZ_CHILD_ROLE(dll_ring_producer) {
  if (argc != 3) return 2;
  const std::string name = argv[0];
  const int count = std::atoi(argv[1]);
  const int block = std::atoi(argv[2]);
  Library lib;
  if (!lib.Loaded()) return 3;
  IQZComm* producer = lib.createClient(COMM_SHAREMEM, nullptr);
  if (producer == nullptr) return 4;
  if (producer->Start(nullptr, 0, name.c_str(), block) != ERR_OK) return 5;
  std::string data(static_cast<std::size_t>(block), '\0');
  for (int i = 0; i < count; ++i) {
    std::snprintf(data.data(), data.size(), "block %06d", i);
    data[data.size() - 1] = static_cast<char>('a' + i % 26);
    if (producer->Send(data.data(), block, 0, 1) != block) return 6;
  }
  lib.release(producer);
  return 0;
}

TEST_F(DllHost, SharedMemoryCarriesNumberedBlocksFromAnotherProcess) {
  constexpr int kBlock = 32;
  // More blocks than the ring holds, so the producer must wait for the reader.
  constexpr int kCount = 300;
  const std::string name = qztest::UniqueName("dllring");
  qztest::RecordingServerListener events;
  Endpoint consumer(lib_.createServer(COMM_SHAREMEM, &events), lib_.release);
  ASSERT_NE(consumer, nullptr);
  ASSERT_EQ(consumer->Start(nullptr, 0, name.c_str(), kBlock), ERR_OK);

  qztest::ChildProcess producer;
  ASSERT_TRUE(
      producer.Start("dll_ring_producer", {name, std::to_string(kCount), std::to_string(kBlock)}));
  int code = -1;
  ASSERT_TRUE(producer.Wait(&code, kWait)) << "the producer did not finish";
  EXPECT_EQ(code, 0) << producer.Output();
  ASSERT_TRUE(events.WaitFor([&] { return events.Count(Ev::Recv) >= kCount; }));
  consumer->Stop();

  int seen = 0;
  for (const qztest::Event& e : events.Events()) {
    if (e.kind != Ev::Recv) continue;
    EXPECT_EQ(e.clientId, 0);
    ASSERT_EQ(e.bytes.size(), static_cast<std::size_t>(kBlock)) << "block " << seen;
    char expected[kBlock] = {};
    std::snprintf(expected, sizeof expected, "block %06d", seen);
    EXPECT_EQ(std::strncmp(e.bytes.data(), expected, std::strlen(expected)), 0)
        << "block " << seen << " holds " << e.bytes.c_str();
    EXPECT_EQ(e.bytes[kBlock - 1], static_cast<char>('a' + seen % 26)) << "block " << seen;
    ++seen;
  }
  EXPECT_EQ(seen, kCount);
}

// 800 rounds of a consumer released from inside its own OnRecv, with the DLL
// unloaded the moment that release has returned: the reader ends on its own
// after the call, and neither it nor the unload may fault or hang.
TEST(DllUnload, RightAfterAReleaseInsideOnRecvNeverFaults) {
  constexpr int kRounds = 800;
  for (int round = 0; round < kRounds; ++round) {
    const std::string name = qztest::UniqueName("unl");
    std::atomic<bool> released{false};
    {
      Library lib;
      ASSERT_TRUE(lib.Loaded()) << "round " << round;
      struct Releasing : IServerListener {
        virtual ~Releasing() = default;
        ReleaseFn release = nullptr;
        IQZComm* self = nullptr;
        std::atomic<bool>* done = nullptr;
        void OnConnect(int) override {}
        void OnRecv(const char*, int, int) override {
          if (self == nullptr) return;
          IQZComm* me = self;
          self = nullptr;
          release(me);
          done->store(true);
        }
        void OnSend(const char*, int, int) override {}
        void OnDisconnect(int) override {}
        void OnLog(const char*, int) override {}
      };
      // Static: a listener outlives its endpoint, whose last call may come
      // after this round's scope.
      static Releasing listener;
      listener.release = lib.release;
      listener.done = &released;
      IQZComm* consumer = lib.createServer(COMM_SHAREMEM, &listener);
      ASSERT_NE(consumer, nullptr);
      listener.self = consumer;
      ASSERT_EQ(consumer->Start(nullptr, 0, name.c_str(), 16), ERR_OK);
      IQZComm* producer = lib.createClient(COMM_SHAREMEM, nullptr);
      ASSERT_NE(producer, nullptr);
      ASSERT_EQ(producer->Start(nullptr, 0, name.c_str(), 16), ERR_OK);
      ASSERT_EQ(producer->Send("x", 1, 0, 0), 1);
      const auto end = std::chrono::steady_clock::now() + kWait;
      while (!released.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      ASSERT_TRUE(released.load()) << "round " << round;
      lib.release(producer);
    } // FreeLibrary, at once
  }
}

// exit_release stop|release NAME: loads the library and then the host DLL
// (so the loader detaches the host DLL first as the process ends), hands it a
// ring producer of ring NAME, leaves a thread asleep inside that producer's
// Send on the full ring (no consumer) and ends the process, whose DllMain
// call of the host DLL then stops or releases the producer.
QZ_CHILD_ROLE(dll_exit_release) {
  if (argc != 2) return 2;
  const bool stopOnly = std::strcmp(argv[0], "stop") == 0;
  const std::string name = argv[1];
  // Never unloaded: both stay until the process's end.
  HMODULE library = LoadLibraryA(DllPath().c_str());
  const std::string hostPath = DllPath().substr(0, DllPath().size() - 10) + "exit_host.dll";
  HMODULE host = LoadLibraryA(hostPath.c_str());
  if (library == nullptr || host == nullptr) return 3;
  const auto create = reinterpret_cast<CreateClientFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "QZComm_CreateClient")));
  const auto release = reinterpret_cast<ReleaseFn>(
      reinterpret_cast<void*>(GetProcAddress(library, "QZComm_Release")));
  const auto adopt = reinterpret_cast<void (*)(IQZComm*, ReleaseFn, int)>(
      reinterpret_cast<void*>(GetProcAddress(host, "Adopt")));
  if (create == nullptr || release == nullptr || adopt == nullptr) return 4;
  IQZComm* producer = create(COMM_SHAREMEM, nullptr);
  if (producer == nullptr || producer->Start(nullptr, 0, name.c_str(), 64) != ERR_OK) return 5;
  adopt(producer, release, stopOnly ? 1 : 0);
  std::thread([producer] {
    char block[64] = {};
    for (;;) producer->Send(block, 64, 0, 0);
  }).detach();
  // The producer's sleep mark, word 2 of the ring's companion
  // ("Local\QZ" NAME "~wake"), is set while a Send sleeps on the full ring.
  const std::string companion = "Local\\QZ" + name + "~wake";
  const auto giveUp = std::chrono::steady_clock::now() + kWait;
  bool asleep = false;
  while (!asleep && std::chrono::steady_clock::now() < giveUp) {
    HANDLE mapping = OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, companion.c_str());
    if (mapping != nullptr) {
      const auto* words = static_cast<const volatile std::uint32_t*>(
          MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 16));
      asleep = words != nullptr && words[2] != 0;
      if (words != nullptr) UnmapViewOfFile(const_cast<std::uint32_t*>(words));
      CloseHandle(mapping);
    }
    if (!asleep) Sleep(1);
  }
  if (!asleep) return 6;
  std::printf("a Send sleeps inside the library; the process ends\n");
  std::fflush(stdout);
  return 0;
}

// A host DLL that stops or releases a ring producer from its DllMain as the
// process ends, which the header forbids, while a Send of another thread was
// inside: that thread is gone without leaving its call. The Stop's wait and
// the release's wait for that call give up after their bound, each with its
// line (the Stop's or the release's), and the process ends.
class DllExit : public ::testing::TestWithParam<const char*> {};

TEST_P(DllExit, StopOrReleaseInDllMainAtTheProcessEndGivesUpOnAVanishedSend) {
  const std::string mode = GetParam();
  qztest::ChildProcess child;
  ASSERT_TRUE(child.Start("dll_exit_release", {mode, qztest::UniqueName("exr")}));
  int code = -1;
  ASSERT_TRUE(child.Wait(&code, 4 * kWait)) << "the process never ended:\n" << child.Output();
  const std::string out = child.Output();
  EXPECT_EQ(0, code) << out;
  EXPECT_NE(std::string::npos, out.find("a Send sleeps inside the library")) << out;
  EXPECT_NE(std::string::npos,
            out.find(std::string("exit_host: ") + (mode == "stop" ? "stopping" : "releasing") +
                     " at the process's end"))
      << out;
  EXPECT_NE(std::string::npos, out.find("exit_host: done")) << out;
  // A release's own Stop runs inside the release's call and leaves the wait
  // for other calls to the release.
  EXPECT_EQ(mode == "stop",
            out.find("[client] Sharemem::Stop a call of another thread still holds the ring after "
                     "5000 ms, the ring is left mapped for it\n") != std::string::npos)
      << out;
  EXPECT_EQ(mode == "release",
            out.find("[client] QZComm_Release calls of other threads have not left after 5000 ms, "
                     "the endpoint is left allocated for them\n") != std::string::npos)
      << out;
}

INSTANTIATE_TEST_SUITE_P(Modes, DllExit, ::testing::Values("stop", "release"));

// A host thread that slept inside the library (a producer's Clear waiting
// for a consumer held inside OnRecv, which arms the thread's wait timer) and
// ends only after the DLL is unloaded: its timer went with the unload, and
// its end calls nothing of the unloaded library.
TEST(DllUnload, ThreadThatSleptInsideTheLibraryEndsAfterwards) {
  struct Held : IServerListener {
    virtual ~Held() = default;
    std::atomic<bool> inside{false};
    std::atomic<bool> letGo{false};
    void OnConnect(int) override {}
    void OnRecv(const char*, int, int) override {
      inside = true;
      const auto end = std::chrono::steady_clock::now() + kWait;
      while (!letGo.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    void OnSend(const char*, int, int) override {}
    void OnDisconnect(int) override {}
    void OnLog(const char*, int) override {}
  };
  for (int round = 0; round < 2; ++round) {
    const std::string name = qztest::UniqueName("slept");
    Held held;
    std::atomic<bool> cleared{false};
    std::atomic<bool> mayEnd{false};
    std::thread host;
    {
      Library lib;
      ASSERT_TRUE(lib.Loaded());
      IQZComm* consumer = lib.createServer(COMM_SHAREMEM, &held);
      IQZComm* producer = lib.createClient(COMM_SHAREMEM, nullptr);
      ASSERT_NE(consumer, nullptr);
      ASSERT_NE(producer, nullptr);
      ASSERT_EQ(consumer->Start(nullptr, 0, name.c_str(), 16), ERR_OK);
      ASSERT_EQ(producer->Start(nullptr, 0, name.c_str(), 16), ERR_OK);
      ASSERT_EQ(producer->Send("x", 1, 0, 0), 1);
      const auto end = std::chrono::steady_clock::now() + kWait;
      while (!held.inside.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::yield();
      ASSERT_TRUE(held.inside.load());
      // The consumer is inside OnRecv: the Clear sleeps, a millisecond at a
      // time, until its bound, and returns.
      host = std::thread([&] {
        producer->Clear();
        cleared = true;
        while (!mayEnd.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      });
      while (!cleared.load() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
      EXPECT_TRUE(cleared.load()) << "the Clear did not return";
      held.letGo = true;
      lib.release(producer);
      lib.release(consumer);
    } // FreeLibrary, with the thread still alive
    mayEnd = true;
    host.join();
  }
}

// The socket layer's references across the orders in which a host's own
// WSAStartup and WSACleanup, endpoints that start, fail and are released
// come: the library gives back every reference it took and never one of
// the host's, so the host's sockets work while it holds its own, and at the
// end nobody holds one (the next WSACleanup is refused).
class SocketLayerOrder : public ::testing::TestWithParam<const char*> {};

TEST_P(SocketLayerOrder, LeavesTheHostsReferencesAlone) {
  // H host WSAStartup, h host WSACleanup, S server Start, s a second server
  // on that port (fails), C client Start to the server, c client Start to a
  // closed port (fails), R release every endpoint.
  const std::string steps = GetParam();
  Library lib;
  ASSERT_TRUE(lib.Loaded());
  WSADATA wsa{};
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  const unsigned short port = FreeLoopbackPort();
  const unsigned short closedPort = FreeLoopbackPort();
  WSACleanup();
  ASSERT_NE(port, 0);
  std::vector<IQZComm*> endpoints;
  int hostRefs = 0;
  for (char step : steps) {
    switch (step) {
    case 'H':
      ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
      ++hostRefs;
      break;
    case 'h':
      ASSERT_EQ(WSACleanup(), 0);
      --hostRefs;
      break;
    case 'S':
    case 's': {
      IQZComm* server = lib.createServer(COMM_SOCKET, nullptr);
      ASSERT_NE(server, nullptr);
      endpoints.push_back(server);
      const int rc = server->Start(nullptr, port, nullptr, 0);
      if (step == 'S')
        ASSERT_EQ(rc, ERR_OK) << steps;
      else
        ASSERT_NE(rc, ERR_OK) << steps;
      break;
    }
    case 'C':
    case 'c': {
      IQZComm* client = lib.createClient(COMM_SOCKET, nullptr);
      ASSERT_NE(client, nullptr);
      endpoints.push_back(client);
      const int rc = client->Start("127.0.0.1", step == 'C' ? port : closedPort, nullptr, 0);
      ASSERT_EQ(rc, step == 'C' ? ERR_OK : ERR_CONNECT) << steps;
      break;
    }
    case 'R':
      for (IQZComm* e : endpoints) lib.release(e);
      endpoints.clear();
      break;
    }
    if (hostRefs > 0) {
      SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
      EXPECT_NE(s, INVALID_SOCKET) << steps << " after " << step;
      if (s != INVALID_SOCKET) closesocket(s);
    }
  }
  for (IQZComm* e : endpoints) lib.release(e);
  ASSERT_EQ(hostRefs, 0) << "a case must give back what its host took";
  EXPECT_EQ(WSACleanup(), SOCKET_ERROR) << steps << ": a reference was left behind";
  EXPECT_EQ(WSAGetLastError(), WSANOTINITIALISED) << steps;
}

INSTANTIATE_TEST_SUITE_P(Orders, SocketLayerOrder,
                         ::testing::Values("HSCRh", "SCHRh", "HSChR", "cRHh", "HcRh", "SsRHh",
                                           "HSsCRh", "ScCHhR", "HShCcR"));

} // namespace
