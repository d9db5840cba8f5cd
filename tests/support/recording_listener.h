// Listeners for tests: they record every call with its thread and a copy of
// its bytes, behind a mutex, and let a test wait for a condition with a
// deadline. Assert on the counts at the end, so a callback that fires twice,
// never, or on the wrong thread is caught.
#ifndef QZTEST_RECORDING_LISTENER_H
#define QZTEST_RECORDING_LISTENER_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qzcomm.h"

namespace qztest {

using namespace std::chrono_literals;

// The default deadline of a wait in a test: long enough for a loaded machine
// under a sanitizer, short enough that a hang fails the test quickly.
constexpr std::chrono::milliseconds kWait = 20s;

enum class Ev { Connect, Recv, Send, Disconnect, Log };

struct Event {
  Ev kind;
  int clientId = 0;  // server events; 0 for client events
  int level = 0;     // OnLog only
  std::string bytes; // OnRecv/OnSend data, OnLog text
  std::thread::id thread;
};

// Shared machinery of both listener kinds.
class Recorder {
public:
  // Waits until pred() holds (evaluated under the lock; it may call the
  // getters below) or the deadline passes;
  // returns whether it held.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline = kWait);

  std::vector<Event> Events() const;
  int Count(Ev kind) const;
  int Count(Ev kind, int clientId) const;
  // All OnRecv bytes, in order (optionally of one client).
  std::string Received() const;
  std::string Received(int clientId) const;
  std::size_t ReceivedSize() const;
  std::size_t ReceivedSize(int clientId) const;
  // OnLog texts, in order.
  std::vector<std::string> Logs() const;
  bool HasLog(const std::string& text) const;
  void Clear();

  // Runs inside every callback before it returns, on the calling thread,
  // without the lock held. Lets a test act from within a listener call.
  std::function<void(const Event&)> hook;

protected:
  void Record(Event e);

  // Recursive, so that a WaitFor predicate may use the getters above.
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<Event> events_;
  std::size_t recvBytes_ = 0;
};

class RecordingClientListener : public IClientListener, public Recorder {
public:
  virtual ~RecordingClientListener() = default;
  void OnConnect() override;
  void OnRecv(const char* data, int len) override;
  void OnSend(const char* data, int len) override;
  void OnLog(const char* text, int level) override;
};

class RecordingServerListener : public IServerListener, public Recorder {
public:
  virtual ~RecordingServerListener() = default;
  void OnConnect(int clientId) override;
  void OnRecv(const char* data, int len, int clientId) override;
  void OnSend(const char* data, int len, int clientId) override;
  void OnDisconnect(int clientId) override;
  void OnLog(const char* text, int level) override;
};

} // namespace qztest

#endif // QZTEST_RECORDING_LISTENER_H
