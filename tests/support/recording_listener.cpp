#include "support/recording_listener.h"

#include <algorithm>

namespace qztest {

bool Recorder::WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  // The predicate may read state that no listener call records (a flag the
  // test sets itself), so it is tested again every few milliseconds, not only
  // when an event is recorded: otherwise such a wait would end only at its
  // deadline, and pass then.
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  while (!pred()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    changed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                end - now, std::chrono::milliseconds(5)));
  }
  return true;
}

std::vector<Event> Recorder::Events() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return events_;
}

int Recorder::Count(Ev kind) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int n = 0;
  for (const Event& e : events_) n += e.kind == kind ? 1 : 0;
  return n;
}

int Recorder::Count(Ev kind, int clientId) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  int n = 0;
  for (const Event& e : events_) n += (e.kind == kind && e.clientId == clientId) ? 1 : 0;
  return n;
}

std::string Recorder::Received() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string all;
  for (const Event& e : events_)
    if (e.kind == Ev::Recv) all += e.bytes;
  return all;
}

std::string Recorder::Received(int clientId) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::string all;
  for (const Event& e : events_)
    if (e.kind == Ev::Recv && e.clientId == clientId) all += e.bytes;
  return all;
}

std::size_t Recorder::ReceivedSize() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // The running total spares a scan of the list, which helps a predicate that is evaluated after
  // every event.
  return recvBytes_;
}

std::size_t Recorder::ReceivedSize(int clientId) const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::size_t n = 0;
  for (const Event& e : events_)
    if (e.kind == Ev::Recv && e.clientId == clientId) n += e.bytes.size();
  return n;
}

std::vector<std::string> Recorder::Logs() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  std::vector<std::string> logs;
  for (const Event& e : events_)
    if (e.kind == Ev::Log) logs.push_back(e.bytes);
  return logs;
}

bool Recorder::HasLog(const std::string& text) const {
  for (const std::string& line : Logs())
    if (line == text) return true;
  return false;
}

void Recorder::Clear() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  // List and byte total are reset under one lock, or ReceivedSize() would disagree with
  // Received().
  events_.clear();
  recvBytes_ = 0;
}

void Recorder::Record(Event e) {
  e.thread = std::this_thread::get_id();
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (e.kind == Ev::Recv) recvBytes_ += e.bytes.size();
    events_.push_back(e);
  }
  changed_.notify_all();
  // Called after the lock is dropped, so a hook that blocks does not stop other threads from
  // recording. The event is already stored, so getters used by the hook include it.
  if (hook) hook(e);
}

namespace {
// Spelled out so that every field is given (warnings are errors).
Event Make(Ev kind, int clientId = 0, int level = 0, std::string bytes = {}) {
  // The thread id stays empty here because Record fills it in.
  return Event{kind, clientId, level, std::move(bytes), std::thread::id()};
}
} // namespace

void RecordingClientListener::OnConnect() { Record(Make(Ev::Connect)); }
void RecordingClientListener::OnRecv(const char* data, int len) {
  Record(Make(Ev::Recv, 0, 0, std::string(data, static_cast<std::size_t>(len))));
}
void RecordingClientListener::OnSend(const char* data, int len) {
  Record(Make(Ev::Send, 0, 0, std::string(data, static_cast<std::size_t>(len))));
}
void RecordingClientListener::OnLog(const char* text, int level) {
  Record(Make(Ev::Log, 0, level, text));
}

void RecordingServerListener::OnConnect(int clientId) { Record(Make(Ev::Connect, clientId)); }
void RecordingServerListener::OnRecv(const char* data, int len, int clientId) {
  Record(Make(Ev::Recv, clientId, 0, std::string(data, static_cast<std::size_t>(len))));
}
void RecordingServerListener::OnSend(const char* data, int len, int clientId) {
  Record(Make(Ev::Send, clientId, 0, std::string(data, static_cast<std::size_t>(len))));
}
void RecordingServerListener::OnDisconnect(int clientId) { Record(Make(Ev::Disconnect, clientId)); }
void RecordingServerListener::OnLog(const char* text, int level) {
  Record(Make(Ev::Log, 0, level, text));
}

} // namespace qztest
