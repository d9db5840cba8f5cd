#include "frame/lifecycle.h"

namespace {
// The frame of the worker running on this thread, if any.
thread_local WorkerFrame* t_frame = nullptr;
// The innermost open HostCall on this thread.
thread_local HostCall* t_hostCall = nullptr;
} // namespace

void EndpointWorker::EnterFrame(WorkerFrame* frame) { t_frame = frame; }
void EndpointWorker::LeaveFrame() { t_frame = nullptr; }

// A worker let go from inside a listener call is no longer this endpoint's:
// a later call from the same listener call (a Start that launched a new
// worker, then a Stop) is a host thread's call.
bool EndpointWorker::OnOwnWorker() const {
  return t_frame != nullptr && t_frame->owner == this && !t_frame->abandoned;
}

void EndpointWorker::Join() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (m_joining) {
    m_joined.wait(lock, [this] { return !m_joining; });
    return;
  }
  if (!m_thread.joinable()) return;
  std::thread worker = std::move(m_thread);
  m_joining = true;
  lock.unlock();
  worker.join();
  lock.lock();
  m_joining = false;
  m_joined.notify_all();
}

bool EndpointWorker::Attached() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_thread.joinable() || m_joining;
}

void EndpointWorker::AbandonFromWorker() {
  t_frame->abandoned = true;
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_thread.joinable()) m_thread.detach();
}

EndpointWorker::Stopping::Stopping(EndpointWorker& worker, IQZComm* endpoint)
    : m_worker(worker), m_endpoint(endpoint) {
  std::lock_guard<std::mutex> lock(m_worker.m_lock);
  m_worker.m_stoppers += 1;
}

EndpointWorker::Stopping::~Stopping() {
  bool handed = false;
  {
    std::lock_guard<std::mutex> lock(m_worker.m_lock);
    m_worker.m_stoppers -= 1;
    if (m_worker.m_stoppers == 0 && m_worker.m_releaseHanded) {
      m_worker.m_releaseHanded = false;
      handed = true;
    }
  }
  // Every stop runs inside an operation of the endpoint (Stop, Start, the
  // destructor), so the release is noted on it and takes effect as it
  // returns; inside the destructor it is the one under way.
  if (handed) (void)HostCall::DeferRelease(m_endpoint);
}

bool EndpointWorker::HandReleaseToStopper(IQZComm* endpoint) {
  WorkerFrame* frame = t_frame;
  if (frame == nullptr || frame->endpoint != endpoint) return false;
  auto* worker = static_cast<EndpointWorker*>(const_cast<void*>(frame->owner));
  std::lock_guard<std::mutex> lock(worker->m_lock);
  if (worker->m_stoppers == 0) return false;
  worker->m_releaseHanded = true;
  frame->abandoned = true;
  return true;
}

void ReleaseEndpoint(IQZComm* endpoint) {
  if (EndpointWorker::HandReleaseToStopper(endpoint)) return;
  DestroyEndpoint(endpoint);
}

HostCall::HostCall(IQZComm* endpoint) : m_endpoint(endpoint), m_previous(t_hostCall) {
  m_outer = this;
  for (HostCall* c = m_previous; c != nullptr; c = c->m_previous) {
    if (c->m_endpoint == endpoint) m_outer = c->m_outer;
  }
  t_hostCall = this;
}

HostCall::HostCall(IQZComm* endpoint, Destroying) : HostCall(endpoint) {
  m_outer->m_releaseRequested = true;
  m_destroying = true;
}

HostCall::~HostCall() {
  t_hostCall = m_previous;
  if (m_outer != this || !m_releaseRequested) return;
  // The outermost call, its operation done with the endpoint: a release asked
  // for inside it takes effect now, unless it is the destructor itself.
  if (!m_destroying) ReleaseEndpoint(m_endpoint);
}

bool HostCall::NoteStop(IQZComm* endpoint) {
  bool open = false;
  for (HostCall* c = t_hostCall; c != nullptr; c = c->m_previous) {
    if (c->m_endpoint == endpoint) {
      c->m_outer->m_stopRequested = true;
      open = true;
    }
  }
  return open;
}

bool HostCall::DeferRelease(IQZComm* endpoint) {
  for (HostCall* c = t_hostCall; c != nullptr; c = c->m_previous) {
    if (c->m_endpoint == endpoint) {
      c->m_outer->m_releaseRequested = true;
      return true;
    }
  }
  return false;
}
