// The lifecycle every TCP endpoint shares: its worker thread (start, join,
// the "am I on my own worker" test, letting it go when the endpoint is
// released from inside one of the worker's listener calls) and the host
// calls that reach the listener on the host's own thread, inside which a
// release or a Stop may be asked for.
//
// Two ways a listener call can end the endpoint that made it:
//   on the worker   QZComm_Release runs the destructor there and then. The
//                   destructor calls AbandonFromWorker: the worker's frame is
//                   marked, the thread is let go, and the worker, which tests
//                   its frame after every listener call, returns without
//                   touching the freed endpoint. Whatever the worker owns (its
//                   receive buffer) lives in the thread, not in the endpoint,
//                   so the data of the call in progress stays valid.
//   on the host     every operation that can reach the listener opens a
//                   HostCall for its whole length. QZComm_Release of an
//                   endpoint that has a HostCall open on this thread only
//                   notes the request; the outermost HostCall deletes the
//                   endpoint when it closes, after the operation's last touch.
//                   A Stop inside it is noted too (StopRequested), so that an
//                   operation that would go on to launch a worker does not.
#ifndef QZCOMM_FRAME_LIFECYCLE_H
#define QZCOMM_FRAME_LIFECYCLE_H

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "qzcomm.h"

// The worker's own record, on the worker's stack. Written only on the worker
// thread (by the loop itself, or by a destructor running inside one of its
// listener calls); read by the loop after every listener call.
struct WorkerFrame {
  const void* owner = nullptr;
  // The endpoint the worker serves.
  IQZComm* endpoint = nullptr;
  bool abandoned = false;
};

class EndpointWorker {
public:
  EndpointWorker() = default;
  EndpointWorker(const EndpointWorker&) = delete;
  EndpointWorker& operator=(const EndpointWorker&) = delete;
  // A worker still attached is joined (never from itself: see the caller).
  ~EndpointWorker() = default;

  // Starts `body(frame)` on a new thread, the frame set up for OnOwnWorker and
  // AbandonFromWorker. What `body` owns (captured by value) lives until the
  // thread ends, even when the endpoint is released meanwhile. Throws what
  // std::thread throws; nothing is launched then.
  template <class Body> void Launch(IQZComm* endpoint, Body body) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_thread = std::thread([this, endpoint, b = std::move(body)]() mutable {
      WorkerFrame frame;
      frame.owner = this;
      frame.endpoint = endpoint;
      EnterFrame(&frame);
      // Waits until Launch has stored the thread, so that a release from
      // the first listener call finds it to let go.
      { std::lock_guard<std::mutex> published(m_lock); }
      b(frame);
      LeaveFrame();
    });
  }

  // True on the worker thread of this endpoint (its listener calls included),
  // until the worker is let go.
  bool OnOwnWorker() const;

  // Waits for the worker to end, from a host thread. A second caller while a
  // join runs waits for that one instead of joining again; with no worker it
  // returns at once. Never called on the worker itself.
  void Join();

  // Whether a worker was launched and neither joined nor let go.
  bool Attached();

  // On the worker, from a destructor running inside one of its listener
  // calls: marks the frame so that the loop returns without touching the
  // endpoint again, and lets the thread go (unless a host thread's Join has
  // it already, which then ends when the loop returns).
  void AbandonFromWorker();

  // Held by a host thread for the whole of the steps that end the worker
  // (Stop, the Stop inside Start, the destructor's), from before it tells
  // the worker to end until after it has joined it and is done with the
  // endpoint's resources. A QZComm_Release that the worker's listener makes
  // meanwhile cannot free the endpoint under those steps: it is handed to
  // this host thread, whose outermost operation on the endpoint then frees
  // it as it returns, and the worker leaves at once.
  class Stopping {
  public:
    Stopping(EndpointWorker& worker, IQZComm* endpoint);
    ~Stopping();
    Stopping(const Stopping&) = delete;
    Stopping& operator=(const Stopping&) = delete;

  private:
    EndpointWorker& m_worker;
    IQZComm* const m_endpoint;
  };

  // For a release of `endpoint` on its own worker: true when a host thread
  // is inside Stopping, which then frees it (the worker's frame is marked
  // abandoned).
  static bool HandReleaseToStopper(IQZComm* endpoint);

private:
  static void EnterFrame(WorkerFrame* frame);
  static void LeaveFrame();

  // Guards m_thread and m_joining. Never held across a join or a listener
  // call.
  std::mutex m_lock;
  std::condition_variable m_joined;
  std::thread m_thread;
  // True while a host thread joins a thread it has taken out of m_thread.
  bool m_joining = false;
  // Guarded by m_lock: host threads inside Stopping, and whether the worker
  // handed them a release.
  int m_stoppers = 0;
  bool m_releaseHanded = false;
};

// One host operation that can reach the listener on the calling thread. Opened
// at the top of the operation, closed when it returns.
class HostCall {
public:
  explicit HostCall(IQZComm* endpoint);
  ~HostCall();
  HostCall(const HostCall&) = delete;
  HostCall& operator=(const HostCall&) = delete;

  // A Stop or a release of this endpoint was asked for on this thread since
  // this call opened (by a listener call inside it).
  bool StopRequested() const { return m_outer->m_stopRequested || m_outer->m_releaseRequested; }
  bool ReleaseRequested() const { return m_outer->m_releaseRequested; }

  // Marks every open call of `endpoint` on this thread as stopped: Stop calls
  // it first thing. True when there was one.
  static bool NoteStop(IQZComm* endpoint);
  // For QZComm_Release: true when `endpoint` has a call open on this thread,
  // in which case the release is noted and takes effect when the outermost one
  // closes (or is already under way, when the destructor itself is open).
  static bool DeferRelease(IQZComm* endpoint);

  // Opened by an endpoint's destructor: a release asked for inside it (a
  // listener call of its last log lines) is the one already under way.
  struct Destroying {};
  HostCall(IQZComm* endpoint, Destroying);

private:
  IQZComm* const m_endpoint;
  HostCall* const m_previous;
  // The outermost open call of the same endpoint on this thread (this one
  // when it is the outermost).
  HostCall* m_outer;
  bool m_stopRequested = false;
  bool m_releaseRequested = false;
  bool m_destroying = false;
};

// Destroys an endpoint now (QZComm_Release without the deferral).
void DestroyEndpoint(IQZComm* endpoint);
// What QZComm_Release does once no HostCall defers it: hands it to a host
// thread that is stopping the endpoint, or destroys it now.
void ReleaseEndpoint(IQZComm* endpoint);

#endif // QZCOMM_FRAME_LIFECYCLE_H
