// The measurements. Each one checks every byte it moves (a TcpWork::Stamped
// figure only the stamps) and returns NaN, after reporting through Fail(),
// when a byte is wrong or a step did not finish.
#ifndef QZBENCH_FIGURES_H
#define QZBENCH_FIGURES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qzb {

constexpr size_t kMiB = 1024 * 1024;
// The chunk every TCP sender writes and every raw reader asks for.
constexpr size_t kTcpChunk = kMiB;
// The ring's block count, which every ring benchmark lays its buffer out for.
constexpr int kRingBlocks = 64;
constexpr size_t RingBytes(size_t blockSize) { return (blockSize + 4) * kRingBlocks + 8; }

struct Latency {
  double p50 = 0; // microseconds
  double p99 = 0;
  double perSecond = 0; // exchanges per second, where the figure counts them
  bool ok = false;
};

// What a TCP bulk figure does with the bytes it moves: makes and checks every
// one (Checked), or, beside iperf3, which does neither, sends a buffer made
// once and checks only the stamp on every page (Stamped, see StampStream).
enum class TcpWork { Checked, Stamped };

// Plain system-call baselines. Within a CorePair, the receiving threads run on
// its second core (OnPeerCore), the senders on the caller's.
double RawTcpBulk(int pairs, uint64_t bytesEach,
                  TcpWork work = TcpWork::Checked); // aggregate GB/s
Latency RawTcpPingPong(size_t msg, int count);
// Nine blocking clients, each doing `countEach` request/response exchanges of
// `msg` bytes at once against one thread that echoes all of them (poll).
Latency RawTcpNineEcho(size_t msg, int countEach);
double MemcpyRing(size_t blockSize, uint64_t blocks);                  // GB/s
double SpinRingBulk(size_t blockSize, uint64_t warm, uint64_t blocks); // GB/s
Latency SpinRingLatency(size_t blockSize, int warm, int count, int64_t spacingNs);
double CreateRingBaselineMs(size_t ringBytes);
// A shared word handed over with FUTEX_WAKE / FUTEX_WAIT between two
// processes, at the given pace; and a thread sleeping 1 ms in a loop (% core).
Latency FutexHandOverLatency(int warm, int count, int64_t spacingNs);
double BareSleepLoopCpu(int ms);

// The peers a user would pick instead; false when the bench was built without.
bool ZmqAvailable();
double ZmqPushPull(uint64_t bytes); // GB/s
Latency ZmqPairPingPong(size_t msg, int count);

// What a producer does to each block and what its consumer checks, the
// library's and iceoryx's alike, so that each figure of ours has a peer's
// figure of the same work beside it:
//  - Copy: the block is copied in from a source made beforehand (Send;
//    iceoryx's loan, memcpy, publish); the consumer checks every byte.
//  - Fill: every byte is made in place in the loaned block (the stamp, then
//    the stream bytes); the consumer checks every byte.
//  - Stamp: only the 8-byte stamp is written into the loaned block; the
//    consumer checks the length and the stamp (CheckStamp), which still
//    catches a lost, repeated or stale block. The cost of handing a block
//    over, none of making or reading it.
enum class BlockWork { Copy, Fill, Stamp };

// iceoryx through its daemon, which IceoryxStart starts (false, with the
// reason in IceoryxWhy, when it cannot be had) and IceoryxStop ends. A block
// stream from a publisher pinned to `pubCore` to a subscriber on `subCore`,
// each chunk loaned and then copied into, filled or stamped.
bool IceoryxStart();
void IceoryxStop();
std::string IceoryxWhy();
double IceoryxBulk(size_t blockSize, uint64_t warm, uint64_t blocks, BlockWork work, int subCore,
                   int pubCore); // GB/s

// iperf3 client to server on loopback, run as the user would; false when it
// is not installed. Within a CorePair its server runs on the second core, its
// client on the caller's.
bool IperfAvailable();
double IperfBulk(uint64_t bytes); // GB/s

// The library, through its public interface only. Within a CorePair the
// bulk figures receive on its second core and send on the caller's.
enum class TcpRead { Single, Gather };
double LibTcpClientToServer(TcpRead mode, uint64_t bytes, TcpWork work = TcpWork::Checked);
double LibTcpServerToClient(TcpRead mode, uint64_t bytes);
double LibTcpNineClients(uint64_t bytesEach);
Latency LibTcpRoundTrip(size_t msg, int count);
// Nine library clients (receive workers) against one library server echoing.
Latency LibTcpNineRoundTrips(size_t msg, int countEach);
// The same with each client asked by a host thread of its own, which sends a
// request and waits for the reply its worker delivers.
Latency LibTcpNineAskers(size_t msg, int countEach);
double LibShmBulk(size_t blockSize, uint64_t warm, uint64_t blocks);
// The same through the zero-copy producer: each block loaned, filled or
// only stamped in place (BlockWork::Fill or Stamp), and published.
double LibShmLoanBulk(size_t blockSize, uint64_t warm, uint64_t blocks, BlockWork work);
Latency LibShmLatency(size_t blockSize, int warm, int count, int64_t spacingNs);
// The worst hand-over (us) of 64-byte blocks from a producer that never
// signals, at the given pace.
double LibShmForeignWorstUs(int count, int64_t spacingNs);
// Percent of one core used by an endpoint left idle for `ms` milliseconds.
double LibIdleClientCpu(int ms);
double LibIdleServerCpu(int ms);
double LibIdleShmConsumerCpu(int ms);
double LibFullRingProducerCpu(int ms);
// The same with the peer a side of ours, alive (it holds its role).
double LibIdleShmConsumerBesideOurProducerCpu(int ms);
double LibFullRingProducerBesideOurConsumerCpu(int ms);
double LibCreateRingMs();

// The same C++ consumer checking each block's bytes by comparing them with the
// producer's source blocks, as the Python consumer does.
double LibShmBulkComparing(size_t blockSize, uint64_t warm, uint64_t blocks);
// A library server taking `bytes` from a sender child (lib-tcp-sender), each
// delivery compared whole with the bytes expected, as the Python server does.
double LibTcpFromSender(uint64_t bytes);

// The Python consumer's figures (python_share.cpp): the script is run once per
// figure, with the producer or sender child of this benchmark on the other
// side (on `producerCore` or `senderCore`, -1 for anywhere).
void SetPythonScript(const std::string& interpreter, const std::string& script);
bool PythonAvailable();
double PythonShmBulk(size_t blockSize, uint64_t warm, uint64_t blocks, int producerCore);
Latency PythonShmLatency(size_t blockSize, int warm, int count, int64_t spacingNs,
                         int producerCore);
double PythonTcpFromSender(uint64_t bytes, int senderCore);

// Peer process roles ("--child ROLE ARGS...").
int ChildLibProducer(int argc, char** argv);
int ChildLibTcpSender(int argc, char** argv); // PORT BYTES
int ChildSpinProducer(int argc, char** argv);
int ChildFutexProducer(int argc, char** argv);
int ChildIceoryx(int argc, char** argv); // roles iox-pub and iox-sub

// Latency samples (ns) to microsecond quantiles; the first `skip` samples are
// warm-up and left out.
Latency Quantiles(const int64_t* samplesNs, int count, int skip);

} // namespace qzb

#endif // QZBENCH_FIGURES_H
