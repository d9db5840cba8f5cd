#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "stress/tcp_stress.h"

namespace stress {

void CheckingServerListener::OnConnect(int clientId) {
  Check();
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the range check, so an id outside 1 to 9 still shows in Connects() and
  // LastSlot() but gets no record.
  ++connects_;
  lastSlot_ = clientId;
  if (clientId < 1 || clientId > 9) return;
  records_.emplace_back();
  records_.back().slot = clientId;
  // Stores an index, not a pointer, because records_ may reallocate as it grows.
  active_[clientId] = static_cast<int>(records_.size() - 1);
}

void CheckingServerListener::OnRecv(const char* data, int len, int clientId) {
  Check();
  std::lock_guard<std::mutex> lock(mutex_);
  if (clientId < 1 || clientId > 9 || active_[clientId] < 0 || len <= 0) {
    // This extra record never enters active_; it exists only to make AllIntact() fail, and it
    // reports slot 0.
    records_.emplace_back();
    records_.back().sizesOk = false; // bytes for no connection at all
    return;
  }
  ConnRecord& r = records_[static_cast<std::size_t>(active_[clientId])];
  r.check.Feed(data, static_cast<std::size_t>(len));
  r.raw += static_cast<std::uint64_t>(len);
  if (packetSize_ > 0) {
    // Tested before sawShort is updated, so the first short read passes and anything after it
    // fails. With packetSize_ 100, reads of 100, 100, 40 are fine, but a further read of any size
    // marks the record bad.
    if (len > packetSize_ || r.sawShort) r.sizesOk = false;
    if (len < packetSize_) r.sawShort = true;
  }
}

void CheckingServerListener::OnSend(const char*, int, int) { Check(); }

void CheckingServerListener::OnDisconnect(int clientId) {
  Check();
  std::lock_guard<std::mutex> lock(mutex_);
  ++disconnects_;
  if (clientId < 1 || clientId > 9 || active_[clientId] < 0) return;
  records_[static_cast<std::size_t>(active_[clientId])].closed = true;
  // Frees the slot but keeps the record, so later bytes for this id count as belonging to no
  // connection.
  active_[clientId] = -1;
}

void CheckingServerListener::OnLog(const char* text, int) {
  Check();
  if (std::strcmp(text, "error! AddConnect failed.\n") == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++refused_;
  }
  if (std::strncmp(text, "accept failed err=", 18) == 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++acceptFailures_;
  }
}

int CheckingServerListener::Connects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return connects_;
}
int CheckingServerListener::Disconnects() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return disconnects_;
}
int CheckingServerListener::AcceptFailures() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return acceptFailures_;
}

int CheckingServerListener::Refused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_;
}
int CheckingServerListener::LastSlot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSlot_;
}

// Takes no lock itself: callers must hold mutex_, which is not recursive, and use the pointer only
// while holding it. If two connections named the same stream, the earlier one wins.
const ConnRecord* CheckingServerListener::Find(std::uint64_t stream) const {
  for (const ConnRecord& r : records_)
    if (r.check.Named() && r.check.Stream() == stream) return &r;
  return nullptr;
}

std::uint64_t CheckingServerListener::Raw(std::uint64_t stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const ConnRecord* r = Find(stream);
  return r != nullptr ? r->raw : 0;
}

bool CheckingServerListener::Closed(std::uint64_t stream) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const ConnRecord* r = Find(stream);
  return r != nullptr && r->closed;
}

std::uint64_t CheckingServerListener::StreamIn(int slot) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (slot < 1 || slot > 9 || active_[slot] < 0) return 0;
  const ConnRecord& r = records_[static_cast<std::size_t>(active_[slot])];
  // 0 stands both for an empty slot and for a connection that has not named its stream yet.
  return r.check.Named() ? r.check.Stream() : 0;
}

::testing::AssertionResult CheckingServerListener::AllIntact() const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const ConnRecord& r = records_[i];
    if (!r.check.Ok() || !r.sizesOk)
      return ::testing::AssertionFailure()
             << "connection " << i << " (slot " << r.slot << ", stream " << r.check.Stream()
             << "): " << (r.check.Ok() ? "a packet of the wrong size" : "wrong bytes") << " after "
             << r.raw << " bytes";
  }
  return ::testing::AssertionSuccess();
}

std::uint64_t CheckingServerListener::Verified() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::uint64_t n = 0;
  for (const ConnRecord& r : records_) n += r.check.Bytes();
  return n;
}

ExchangeClient::~ExchangeClient() {
  // Stop must precede Join, or an endless sender would keep Join waiting; closing last keeps the
  // socket open while the threads use it.
  Stop();
  Join();
  Close();
}

bool ExchangeClient::Connect(unsigned short port) {
  s_ = qztest::ConnectLoopback(port);
  return s_ != INVALID_SOCKET;
}

void ExchangeClient::Run() {
  sender_ = std::thread([this] {
    std::mt19937 rng(seed_);
    std::vector<char> buf(65536);
    std::uint64_t pos = 0;
    while (!stop_.load() && (endless_ || pos < sendBytes_)) {
      // Mostly large chunks, sometimes a few bytes, so that reads see both.
      std::size_t n = rng() % 4 == 0 ? 1 + rng() % 16 : 1 + rng() % buf.size();
      // Trims the last chunk to the total: with 100 bytes to send and pos at 90, a drawn 50
      // becomes 10.
      if (!endless_) n = static_cast<std::size_t>(std::min<std::uint64_t>(n, sendBytes_ - pos));
      FillTagged(stream_, pos, buf.data(), n);
      if (!qztest::SendAllBytes(s_, std::string(buf.data(), n))) {
        sendOk_ = false;
        break;
      }
      pos += n;
      // Advances only after a whole chunk went out, so after a failure Sent() leaves out any part
      // of the broken chunk.
      sent_.store(pos);
      if (pace_.count() > 0) std::this_thread::sleep_for(pace_);
    }
    // Stored after sendOk_ is final, so a caller that sees SenderDone() can read SendOk().
    senderDone_.store(true);
  });
  receiver_ = std::thread([this] {
    std::vector<char> buf(65536);
    // A bounded receiver gives up at its deadline; an endless one (0 bytes
    // expected) runs until Stop.
    const auto end = Clock::now() + 60s;
    // recvBytes_ includes the tag, so its size is added to Bytes() once the stream is named.
    while (!stop_.load() &&
           (recvBytes_ == 0 ||
            (recv_.Bytes() + (recv_.Named() ? kTagSize : 0) < recvBytes_ && Clock::now() < end))) {
      // The short wait lets the loop look at stop_ and the deadline again even when nothing
      // arrives.
      if (!qztest::WaitReadable(s_, 100ms)) continue;
      const int n = recv(s_, buf.data(), static_cast<int>(buf.size()), 0);
      if (n <= 0) break;
      recv_.Feed(buf.data(), static_cast<std::size_t>(n));
    }
  });
}

void ExchangeClient::Join() {
  if (sender_.joinable()) sender_.join();
  if (receiver_.joinable()) receiver_.join();
}

void ExchangeClient::Close() { qztest::CloseSocket(&s_); }

std::uint64_t ServerSendStream(IQZComm* server, int slot, std::uint64_t stream, std::uint64_t total,
                               unsigned seed, const std::atomic<bool>* stop) {
  std::mt19937 rng(seed);
  std::vector<char> buf(65536);
  std::uint64_t pos = 0;
  const auto end = Clock::now() + 60s;
  while (pos < total && (stop == nullptr || !stop->load()) && Clock::now() < end) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(1 + rng() % buf.size(), total - pos));
    // Rebuilt from pos each round, so a partial send continues correctly: if 600 of 1000 bytes go,
    // the next chunk starts 600 further on.
    FillTagged(stream, pos, buf.data(), n);
    const int r = server->Send(buf.data(), static_cast<int>(n), slot, 1);
    if (r < 0) break;
    // A partial count is final: the rest goes again with the next call.
    pos += static_cast<std::uint64_t>(r);
  }
  return pos;
}

unsigned short StartOnFreePort(IQZComm* server, int packetSize) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const unsigned short port = qztest::UnusedLoopbackPort();
    // Any result but ERR_OK uses up one of the five attempts, and each attempt asks for a new
    // port.
    if (server->Start(nullptr, port, nullptr, packetSize) == ERR_OK) return port;
  }
  return 0;
}

} // namespace stress
