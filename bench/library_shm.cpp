// The library's shared-memory endpoints: a consumer in this process, a
// producer in a peer process, both through the public interface.
#include "bench_util.h"
#include "figures.h"
#include "lib_common.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qzb {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Leaves 48 pattern bytes to check after the 16-byte timed header.
constexpr size_t kLatencyBlockSize = 64;

// What the sink checks of each block, besides its sequence and length:
// every byte, every byte and its send time (latency), or only the stamp (a
// producer that writes nothing else, BlockWork::Stamp); or every byte by
// comparing the block with the producer's three source blocks, made here
// beforehand (memcmp), as a Python consumer does it.
enum class SinkCheck { Whole, Timed, Stamp, Sources };

// Takes the blocks on the consumer's reader thread and checks each one in
// place: its sequence, its length and (but for SinkCheck::Stamp) every byte.
class BlockSink final : public IServerListener {
public:
  BlockSink(size_t blockSize, uint64_t warm, uint64_t total, SinkCheck check = SinkCheck::Whole)
      : blockSize_(blockSize), warm_(warm), total_(total), check_(check) {
    if (check == SinkCheck::Timed) samples_.resize(total);
    if (check == SinkCheck::Sources) sources_ = std::make_unique<BlockSource>(blockSize);
  }
  void OnConnect(int) override {}
  void OnRecv(const char* data, int len, int clientId) override {
    const int64_t now = NowNs();
    const uint64_t seq = seq_++;
    const size_t n = len > 0 ? static_cast<size_t>(len) : 0;
    bool ok = clientId == 0 && seq < total_ && static_cast<size_t>(len) == blockSize_;
    if (ok && check_ == SinkCheck::Timed) {
      int64_t sent = 0;
      ok = CheckTimedBlock(seq, data, n, &sent);
      samples_[seq] = now - sent;
    } else if (ok && sources_) {
      uint64_t stamp;
      std::memcpy(&stamp, data, kStampBytes);
      ok =
          stamp == BlockStamp(seq) &&
          std::memcmp(data + kStampBytes, sources_->Block(seq) + kStampBytes, n - kStampBytes) == 0;
    } else if (ok) {
      ok = check_ == SinkCheck::Stamp ? CheckStamp(seq, data, n, blockSize_)
                                      : CheckBlock(seq, data, n, blockSize_);
    }
    if (!ok) bad_ = true;
    if (seq + 1 == warm_) warmed.Signal();
    if (seq + 1 == total_) {
      doneNs_ = NowNs();
      done.Signal();
    }
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}

  bool Bad() const { return bad_.load(); }
  // Valid once `done` is set and the reader has been joined (Stop).
  int64_t DoneNs() const { return doneNs_; }
  const std::vector<int64_t>& Samples() const { return samples_; }

  Latch warmed;
  Latch done;

private:
  const size_t blockSize_;
  const uint64_t warm_, total_;
  const SinkCheck check_;
  std::unique_ptr<BlockSource> sources_; // read by the reader thread only
  std::atomic<bool> bad_{false};
  // Reader thread only; published to the host by `done` or by the join.
  uint64_t seq_ = 0;
  int64_t doneNs_ = 0;
  std::vector<int64_t> samples_;
};

// Gives null after reporting through Fail. The sink receives the callbacks, so it must outlive the
// returned endpoint; callers declare it first.
Endpoint StartConsumer(BlockSink* sink, const std::string& name, size_t blockSize) {
  Endpoint consumer(QZComm_CreateServer(COMM_SHAREMEM, sink));
  if (!consumer) {
    Fail("library: QZComm_CreateServer(COMM_SHAREMEM) gave null");
    return nullptr;
  }
  const int rc = consumer->Start(nullptr, 0, name.c_str(), static_cast<int>(blockSize));
  if (rc != ERR_OK) {
    Fail("library: shared-memory consumer Start gave %d", rc);
    return nullptr;
  }
  return consumer;
}

// The consumer creates the ring before the producer exists, so the producer
// opens a ring that is ready, never one still being prepared.
bool RunLibRing(BlockSink* sink, size_t blockSize, uint64_t warm, uint64_t count, const char* mode,
                int64_t spacingNs, int64_t* t0) {
  // The producer sends its warm-up blocks, then 'R', and waits for 'G' before the measured ones.
  // On an early return the Peer is destroyed before the consumer, so the child is killed while its
  // ring still has an owner here.
  const std::string name = UniqueName("qzb");
  Endpoint consumer = StartConsumer(sink, name, blockSize);
  if (!consumer) return false;
  Peer peer;
  if (!peer.Start("lib-producer", {name, std::to_string(blockSize), std::to_string(warm),
                                   std::to_string(count), mode, std::to_string(spacingNs)})) {
    Fail("library ring: cannot start the producer");
    return false;
  }
  // Arrival of the last warm-up block shows that the ring is drained, so no warm-up block is left
  // to be counted after t0.
  if (warm > 0 && !sink->warmed.WaitFor(std::chrono::seconds(60))) {
    Fail("library ring: the warm-up blocks did not arrive");
    return false;
  }
  if (!peer.Expect('R', std::chrono::seconds(60))) {
    Fail("library ring: the producer did not get ready");
    return false;
  }
  *t0 = NowNs();
  peer.Send('G');
  const bool done = sink->done.WaitFor(std::chrono::seconds(120));
  // Finish is skipped when blocks are missing, since the producer may be stuck in Send; the Peer
  // destructor kills it then.
  const bool finished = done && peer.Finish(std::chrono::seconds(30));
  // Stopping joins the reader, so a surplus block has been recorded in Bad() before it is read.
  consumer->Stop();
  if (!done || !finished || sink->Bad()) {
    Fail("library ring of %zu-byte blocks: %s", blockSize,
         !done       ? "not every block arrived"
         : !finished ? "the producer did not end cleanly"
                     : "a block was lost, repeated or wrong");
    return false;
  }
  return true;
}

} // namespace

double LibShmBulk(size_t blockSize, uint64_t warm, uint64_t blocks) {
  BlockSink sink(blockSize, warm, warm + blocks);
  int64_t t0 = 0;
  if (!RunLibRing(&sink, blockSize, warm, blocks, "bulk", 0, &t0)) return kNaN;
  return static_cast<double>(blocks * blockSize) / static_cast<double>(sink.DoneNs() - t0);
}

double LibShmBulkComparing(size_t blockSize, uint64_t warm, uint64_t blocks) {
  BlockSink sink(blockSize, warm, warm + blocks, SinkCheck::Sources);
  int64_t t0 = 0;
  if (!RunLibRing(&sink, blockSize, warm, blocks, "bulk", 0, &t0)) return kNaN;
  return static_cast<double>(blocks * blockSize) / static_cast<double>(sink.DoneNs() - t0);
}

double LibShmLoanBulk(size_t blockSize, uint64_t warm, uint64_t blocks, BlockWork work) {
  const bool stamp = work == BlockWork::Stamp;
  BlockSink sink(blockSize, warm, warm + blocks, stamp ? SinkCheck::Stamp : SinkCheck::Whole);
  int64_t t0 = 0;
  if (!RunLibRing(&sink, blockSize, warm, blocks, stamp ? "loan-stamp" : "loan", 0, &t0))
    return kNaN;
  return static_cast<double>(blocks * blockSize) / static_cast<double>(sink.DoneNs() - t0);
}

Latency LibShmLatency(size_t blockSize, int warm, int count, int64_t spacingNs) {
  const uint64_t w = static_cast<uint64_t>(warm), c = static_cast<uint64_t>(count);
  BlockSink sink(blockSize, w, w + c, SinkCheck::Timed);
  int64_t t0 = 0;
  if (!RunLibRing(&sink, blockSize, w, c, "latency", spacingNs, &t0)) return {};
  return Quantiles(sink.Samples().data(), warm + count, warm);
}

double LibShmForeignWorstUs(int count, int64_t spacingNs) {
  // The spinning ring's producer writes the ring's words itself and never
  // signals, as a peer that knows nothing of the wake; the library's
  // consumer, asleep before each block, sees it when its bounded wait ends.
  const std::string name = UniqueName("qzb");
  BlockSink sink(kLatencyBlockSize, 0, static_cast<uint64_t>(count), SinkCheck::Timed);
  Endpoint consumer = StartConsumer(&sink, name, kLatencyBlockSize);
  if (!consumer) return kNaN;
  Peer peer;
  if (!peer.Start("spin-producer", {"/QZ" + name, std::to_string(kLatencyBlockSize), "0",
                                    std::to_string(count), "latency", std::to_string(spacingNs)})) {
    Fail("foreign producer: cannot start it");
    return kNaN;
  }
  if (!peer.Expect('R', std::chrono::seconds(60))) {
    Fail("foreign producer: it did not get ready");
    return kNaN;
  }
  peer.Send('G');
  const bool done = sink.done.WaitFor(std::chrono::seconds(120));
  const bool finished = done && peer.Finish(std::chrono::seconds(30));
  consumer->Stop();
  if (!done || !finished || sink.Bad()) {
    Fail("foreign producer: %s", !done       ? "not every block arrived"
                                 : !finished ? "the producer did not end cleanly"
                                             : "a block was lost, repeated or wrong");
    return kNaN;
  }
  int64_t worst = 0;
  for (int64_t v : sink.Samples()) worst = v > worst ? v : worst;
  return static_cast<double>(worst) / 1e3;
}

// lib-producer NAME BLOCKSIZE WARM COUNT bulk|latency|loan|loan-stamp SPACING_NS
// "loan" writes each block's bytes in place into a loaned block (a host that
// produces its data straight into the ring), where "bulk" copies them with
// Send from a source made beforehand; "loan-stamp" writes only the stamp
// into the loaned block (iceoryx's in-place form does the same).
int ChildLibProducer(int argc, char** argv) {
  ProducerArgs args;
  if (!ParseProducerArgs(argc, argv, &args)) return 90;
  const auto& [name, blockSize, warm, count, latency, spacing] = args;
  const bool stampOnly = std::strcmp(argv[4], "loan-stamp") == 0;
  const bool loan = stampOnly || std::strcmp(argv[4], "loan") == 0;
  QuietClient quiet;
  Endpoint producer(QZComm_CreateClient(COMM_SHAREMEM, &quiet));
  if (!producer || producer->Start(nullptr, 0, name.c_str(), static_cast<int>(blockSize)) != 0)
    return 91;
  IQZCommRing* const ring = static_cast<IQZCommRing*>(producer.get());
  BlockSource src(latency || loan ? 16 : blockSize);
  std::vector<char> timed(blockSize);
  const int n = static_cast<int>(blockSize);
  auto put = [&](uint64_t seq) {
    if (loan) {
      char* block = nullptr;
      if (ring->Loan(&block) != n) return false;
      const uint64_t stamp = BlockStamp(seq);
      std::memcpy(block, &stamp, kStampBytes);
      if (!stampOnly)
        FillStream((seq % kBlockSources) * blockSize + kStampBytes, block + kStampBytes,
                   blockSize - kStampBytes);
      return ring->Publish(n) == n;
    }
    if (!latency) return producer->Send(src.Block(seq), n, 0, 0) == n;
    FillTimedBlock(seq, NowNs(), timed.data(), blockSize);
    return producer->Send(timed.data(), n, 0, 0) == n;
  };
  for (uint64_t s = 0; s < warm; ++s)
    if (!put(s)) return 92;
  if (!ControlSend('R') || !ControlExpect('G', std::chrono::seconds(60))) return 93;
  int64_t next = NowNs();
  for (uint64_t s = warm; s < warm + count; ++s) {
    if (latency) {
      while (NowNs() < next) CpuPause();
      next += spacing;
    }
    if (!put(s)) return 94;
  }
  producer->Stop();
  return 0;
}

namespace {

// Divides by the measured time because a sleep can overrun. 0.02 CPU seconds over 1 second give 2
// percent; all threads are summed, so the result can pass 100.
double CpuPercentWhileIdle(int ms) {
  const double c0 = ProcessCpuSeconds();
  const int64_t t0 = NowNs();
  SleepMs(ms);
  const double c1 = ProcessCpuSeconds();
  const int64_t t1 = NowNs();
  return 100.0 * (c1 - c0) / (static_cast<double>(t1 - t0) / 1e9);
}

} // namespace

double LibIdleShmConsumerCpu(int ms) {
  BlockSink sink(1024, 0, 1);
  Endpoint consumer = StartConsumer(&sink, UniqueName("qzb"), 1024);
  if (!consumer) return kNaN;
  SleepMs(50);
  const double pct = CpuPercentWhileIdle(ms);
  consumer->Stop();
  if (sink.done.IsSet()) {
    Fail("library idle consumer: a block came out of an empty ring");
    return kNaN;
  }
  return pct;
}

double LibIdleShmConsumerBesideOurProducerCpu(int ms) {
  // Our producer holds its role and sends nothing: the consumer's sleep has
  // no bound, so it should cost nothing at all while idle.
  BlockSink sink(1024, 0, 1);
  const std::string name = UniqueName("qzb");
  Endpoint consumer = StartConsumer(&sink, name, 1024);
  QuietClient quiet;
  Endpoint producer(QZComm_CreateClient(COMM_SHAREMEM, &quiet));
  if (!consumer || !producer || producer->Start(nullptr, 0, name.c_str(), 1024) != ERR_OK) {
    Fail("library idle consumer beside our producer: Start failed");
    return kNaN;
  }
  SleepMs(50);
  const double pct = CpuPercentWhileIdle(ms);
  producer->Stop();
  consumer->Stop();
  if (sink.done.IsSet()) {
    Fail("library idle consumer beside our producer: a block came out of an empty ring");
    return kNaN;
  }
  return pct;
}

namespace {

// Holds the first block inside OnRecv until released, so the ring stays full
// behind a consumer of ours that is alive; checks every block.
class HoldingSink final : public IServerListener {
public:
  void OnConnect(int) override {}
  void OnRecv(const char* data, int len, int clientId) override {
    const uint64_t seq = seq_++;
    if (clientId != 0 || !CheckBlock(seq, data, static_cast<size_t>(len), 1024)) bad_ = true;
    if (seq == 0) {
      holding.Signal();
      release.WaitFor(std::chrono::seconds(120));
    }
    if (seq + 1 == kRingBlocks + 1) done.Signal();
  }
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}
  bool Bad() const { return bad_.load(); }
  Latch holding, release, done;

private:
  std::atomic<bool> bad_{false};
  uint64_t seq_ = 0; // reader thread only
};

} // namespace

double LibFullRingProducerBesideOurConsumerCpu(int ms) {
  // Our consumer holds block 0 inside OnRecv, alive: the producer, facing the
  // full ring, sleeps with no bound until the consumer gives room back.
  constexpr size_t kBlock = 1024;
  const std::string name = UniqueName("qzb");
  HoldingSink sink;
  Endpoint consumer(QZComm_CreateServer(COMM_SHAREMEM, &sink));
  QuietClient quiet;
  Endpoint producer(QZComm_CreateClient(COMM_SHAREMEM, &quiet));
  if (!consumer || !producer || consumer->Start(nullptr, 0, name.c_str(), kBlock) != ERR_OK ||
      producer->Start(nullptr, 0, name.c_str(), kBlock) != ERR_OK) {
    Fail("library full ring beside our consumer: Start failed");
    return kNaN;
  }
  Latch sent;
  std::atomic<bool> sendBad{false};
  std::thread writer([&] {
    BlockSource src(kBlock);
    // Block 0 is held, 63 more fill the ring, the last waits.
    for (uint64_t s = 0; s <= kRingBlocks; ++s) {
      if (producer->Send(src.Block(s), kBlock, 0, 0) != static_cast<int>(kBlock)) sendBad = true;
      if (s == 0) sink.holding.WaitFor(std::chrono::seconds(20));
    }
    sent.Signal();
  });
  SleepMs(100);
  const double pct = CpuPercentWhileIdle(ms);
  const bool returnedEarly = sent.IsSet();
  sink.release.Signal();
  const bool drained =
      sent.WaitFor(std::chrono::seconds(20)) && sink.done.WaitFor(std::chrono::seconds(20));
  if (!drained) {
    Fail("library full ring beside our consumer: the waiting Send was not woken");
    std::_Exit(2); // the writer cannot be joined, and must not be left running
  }
  writer.join();
  consumer->Stop();
  producer->Stop();
  if (returnedEarly || sendBad || sink.Bad()) {
    Fail("library full ring beside our consumer: %s",
         returnedEarly ? "Send returned while the ring was full" : "a block was lost or wrong");
    return kNaN;
  }
  return pct;
}

double LibFullRingProducerCpu(int ms) {
  constexpr size_t kBlock = 1024;
  const std::string name = UniqueName("qzb");
  QuietClient quiet;
  Endpoint producer(QZComm_CreateClient(COMM_SHAREMEM, &quiet));
  if (!producer || producer->Start(nullptr, 0, name.c_str(), kBlock) != ERR_OK) {
    Fail("library full ring: producer Start failed");
    return kNaN;
  }
  // 63 blocks fill the ring; the 64th Send waits for a consumer.
  Latch sent;
  std::atomic<bool> sendBad{false};
  std::thread writer([&] {
    BlockSource src(kBlock);
    for (uint64_t s = 0; s < kRingBlocks; ++s)
      if (producer->Send(src.Block(s), kBlock, 0, 0) != static_cast<int>(kBlock)) sendBad = true;
    sent.Signal();
  });
  SleepMs(100);
  const double pct = CpuPercentWhileIdle(ms);
  const bool returnedEarly = sent.IsSet();
  // A consumer in this process drains the ring, which lets the last Send in.
  BlockSink sink(kBlock, 0, kRingBlocks);
  Endpoint consumer = StartConsumer(&sink, name, kBlock);
  const bool drained = consumer && sent.WaitFor(std::chrono::seconds(20)) &&
                       sink.done.WaitFor(std::chrono::seconds(20));
  if (!drained) {
    Fail("library full ring: the waiting Send did not resume once a consumer drained the ring");
    std::_Exit(2); // the writer cannot be joined, and must not be left running
  }
  writer.join();
  if (consumer) consumer->Stop();
  producer->Stop();
  if (returnedEarly || sendBad || sink.Bad()) {
    Fail("library full ring: %s",
         returnedEarly ? "Send returned while the ring was full" : "a block was lost or wrong");
    return kNaN;
  }
  return pct;
}

double LibCreateRingMs() {
  QuietClient quiet;
  Endpoint producer(QZComm_CreateClient(COMM_SHAREMEM, &quiet));
  if (!producer) return kNaN;
  const std::string name = UniqueName("qzb");
  const int64_t t0 = NowNs();
  // Only Start is timed; the endpoint and the name are made beforehand. A block size of 0 asks for
  // the default.
  const int rc = producer->Start(nullptr, 0, name.c_str(), 0);
  const int64_t t1 = NowNs();
  if (rc != ERR_OK || producer->IsConnected(0) != 1) {
    Fail("library: creating a ring at the default block size gave %d", rc);
    return kNaN;
  }
  producer->Stop();
  return static_cast<double>(t1 - t0) / 1e6;
}

} // namespace qzb
