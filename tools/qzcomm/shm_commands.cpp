// shm-send and shm-recv: a byte stream through a shared-memory ring.
//
// The ring carries blocks one way, with nothing to mark where a stream
// begins or ends. So unless --raw is given the two commands put a small
// header of their own at the front of every block:
//
//   offset 0  'Q' 'Z'     tells our blocks from anything else in the ring
//   offset 2  type        see below
//   offset 3  '2'         version of this header
//   offset 4  stream      32-bit random number of this sender's stream (LE)
//   offset 8  sequence    32-bit number of the block in the stream (LE)
//   offset 12 payload
//
// Sender to receiver, in the ring NAME: 'S' start (sequence 0), then 'D' data,
// 'K' keep-alive (sent when the input has been idle for a second), and last
// either 'E' end (payload: the stream's byte count, 64-bit LE) or 'X' aborted,
// every one with the next sequence number.
//
// Receiver to sender, in a second ring named after the data ring and the
// stream (NAME "~ack" and the stream in hex; see AckRingName), which the
// sender creates as its consumer before it
// writes the start: 'A' with the sequence number up to which the receiver
// has taken every block and written it out, and 'F' with a reason when the
// receiver gives up. The receiver confirms the start, every sixteenth block,
// every keep-alive and the end, and sends 'H' heartbeats once a second while
// it has nothing else to say (its output may be slow). The sender reports
// success only once the end is confirmed.
//
// Neither side ever waits in Send for room that may never come. The sender
// keeps at most kWindow blocks beyond the last confirmed one in the ring
// (fewer than the 63 it holds), so its writes always find room while this is
// the only writer. The receiver writes a confirmation only for a block it
// took, plus at most 12 heartbeats after the last block it took, so at most
// kWindow + 14 of them can be waiting for a sender that has gone, fewer than
// the second ring holds.
//
// Both sides give up after --timeout seconds without a sign of life from the
// other once the stream has begun: the sender when a confirmation it waits
// for does not come, the receiver when no block (not even a keep-alive) comes.
//
// The receiver skips everything until a start block (stale blocks of an
// earlier stream), then insists on consecutive sequence numbers of that one
// stream, so a lost, repeated or foreign block fails the copy instead of
// corrupting it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "commands.h"
#include "console.h"

namespace qzcli {
namespace {

constexpr int kHeaderSize = 12;
constexpr char kVersion = '2';
constexpr int kDefaultBlockSize = 65536;
constexpr long long kMaxBlockSize = 33554427; // the largest a ring of 64 blocks allows
constexpr int kMaxNameLength = 55;
constexpr int kAckBlockSize = 256;
constexpr std::uint32_t kWindow = 40;
constexpr std::uint32_t kAckEvery = 16;
constexpr double kKeepAliveSeconds = 1.0;
constexpr double kDefaultTimeout = 5.0;

// The library's line for a ring made with another block size.
constexpr const char kBlockSizeRefusal[] = "exists with another block size";

void PutU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

std::uint32_t GetU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

void PutU64(char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

std::uint64_t GetU64(const char* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i)
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

void PutHeader(char* block, char type, std::uint32_t stream, std::uint32_t seq) {
  block[0] = 'Q';
  block[1] = 'Z';
  block[2] = type;
  block[3] = kVersion;
  PutU32(block + 4, stream);
  PutU32(block + 8, seq);
}

bool IsOurs(const char* data, int len) {
  return len >= kHeaderSize && data[0] == 'Q' && data[1] == 'Z' && data[3] == kVersion;
}

// The confirmation rings of a data ring are named after it: the data ring's
// name, "~ack" and the stream in eight hex digits. A name longer than 43
// characters would take that past the library's 55, so it is cut to its
// first 30 characters and "~" and eight hex digits of a hash of the whole
// name (64-bit FNV-1a, folded) follow. Being found from the data ring's name
// alone is what lets the next sender or receiver on that ring remove the
// confirmation rings a crash left (see RemoveDeadRings).
std::string AckRingPrefix(const std::string& ring) {
  if (ring.size() + 12 <= static_cast<std::size_t>(kMaxNameLength)) return ring + "~ack";
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : ring) h = (h ^ c) * 1099511628211ull;
  char hash[16];
  std::snprintf(hash, sizeof hash, "%08x", static_cast<unsigned>(h ^ (h >> 32)));
  return ring.substr(0, 30) + "~" + hash + "~ack";
}

std::string AckRingName(const std::string& ring, std::uint32_t stream) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", static_cast<unsigned>(stream));
  return AckRingPrefix(ring) + hex;
}

bool IsAckPoint(char type, std::uint32_t seq) {
  return type == 'S' || type == 'K' || type == 'E' || seq % kAckEvery == 0;
}

// Options both commands share.
bool ParseRingOptions(const Command& cmd, const Args& args, long long* blockSize, double* timeout,
                      int* status) {
  const std::string& name = args.Positional()[0];
  if (name.empty() || name.size() > kMaxNameLength) {
    *status = UsageError(cmd, "NAME must have 1 to 55 characters");
    return false;
  }
  if (name.find_first_of("/\\") != std::string::npos) {
    *status = UsageError(cmd, "NAME must not contain '/' or '\\'");
    return false;
  }
  const long long lo = args.Has("raw") ? 1 : kHeaderSize + 1;
  if (args.Has("block-size") &&
      !ParseSize(args.Value("block-size"), lo, kMaxBlockSize, blockSize)) {
    *status = UsageError(cmd, "--block-size takes " + std::to_string(lo) + " to " +
                                  std::to_string(kMaxBlockSize) + " bytes");
    return false;
  }
  if (args.Has("timeout")) {
    if (args.Has("raw")) {
      *status = UsageError(cmd, "--timeout needs the stream header; --raw has none");
      return false;
    }
    if (!ParseSeconds(args.Value("timeout"), timeout)) {
      *status = UsageError(cmd, "--timeout takes a number of seconds");
      return false;
    }
  }
  return true;
}

// What the library said while a ring was started: the tool tells a block
// size refusal, and a ring it had to create, from its lines.
struct StartWatch {
  std::atomic<bool> refusedBlockSize{false};
  std::atomic<bool> created{false};
  std::atomic<bool> opened{false};
  LastError errors;
  void See(const char* text, int level) {
    errors.See(text, level);
    if (std::strstr(text, kBlockSizeRefusal) != nullptr) refusedBlockSize = true;
    if (std::strcmp(text, "create CreateFileMapping success\n") == 0) created = true;
    if (std::strcmp(text, "OpenFileMapping success\n") == 0) opened = true;
  }
};

class WatchingClient final : public IClientListener {
public:
  StartWatch watch;
  void OnConnect() override {}
  void OnRecv(const char*, int) override {}
  void OnSend(const char*, int) override {}
  void OnLog(const char* text, int level) override { watch.See(text, level); }
};

std::string StartFailure(const std::string& name, int rc, const StartWatch& watch,
                         const char* peer) {
  if (watch.refusedBlockSize)
    return "ring " + name + " exists with another block size: give both sides the same " +
           "--block-size (the " + peer + " that created it chose its size)";
  const std::string why = watch.errors.Reason();
  return "cannot open or create ring " + name +
         (why.empty() ? " (code " + std::to_string(rc) + ")" : ": " + why);
}

// The sender's end of the confirmation ring.
class AckListener final : public IServerListener {
public:
  explicit AckListener(std::uint32_t stream) : stream_(stream) {}

  StartWatch watch;
  // Written by the ring's reader thread, read by the sender's main loop.
  std::atomic<bool> seen{false};       // a confirmation of this stream came
  std::atomic<std::uint32_t> acked{0}; // every block up to this one is taken
  std::atomic<double> lastAckAt{0};
  std::atomic<bool> failed{false};
  // Set by the reader before `failed`, read by the main loop after it.
  std::string reason;

  void OnRecv(const char* data, int len, int) override {
    if (!IsOurs(data, len) || GetU32(data + 4) != stream_ || failed) return;
    const std::uint32_t seq = GetU32(data + 8);
    if (data[2] == 'A') {
      if (!seen || seq > acked) acked = seq;
      lastAckAt = NowSeconds();
      seen = true;
    } else if (data[2] == 'H') {
      if (seen) lastAckAt = NowSeconds();
    } else if (data[2] == 'F') {
      reason.assign(data + kHeaderSize, static_cast<std::size_t>(len - kHeaderSize));
      failed = true;
    }
  }
  void OnConnect(int) override {}
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char* text, int level) override { watch.See(text, level); }

private:
  const std::uint32_t stream_;
};

// A line on stderr now and then with how far a long copy has come, only
// when stderr is a terminal a person watches.
class Progress {
public:
  Progress(const Command& cmd, const char* verb) : cmd_(cmd), verb_(verb) {
    enabled_ = ProgressWanted();
    last_ = NowSeconds();
  }
  // The rate counts from the first bytes on, not the wait for the peer.
  void Update(std::uint64_t bytes) {
    if (!enabled_) return;
    rate_.Moved(bytes);
    const double now = NowSeconds();
    if (now - last_ < 0.5) return;
    last_ = now;
    shown_ = true;
    ShowProgress(cmd_, rate_.Text(verb_));
  }
  void Done() {
    if (shown_) EndProgress();
  }

private:
  const Command& cmd_;
  const char* verb_;
  bool enabled_ = false;
  bool shown_ = false;
  double last_ = 0;
  Throughput rate_;
};

class RecvListener final : public IServerListener {
public:
  RecvListener(const Command& cmd, const std::string& ring, bool raw)
      : raw_(raw), ring_(ring), progress_(cmd, "received") {}

  // Written by the reader thread, read by the main loop.
  std::atomic<bool> finished{false}; // the end block came (or the copy failed)
  std::atomic<bool> failed{false};
  std::atomic<bool> started{false};
  std::atomic<bool> inRecv{false};
  std::atomic<double> lastBlockAt{0};
  std::atomic<std::uint64_t> bytes{0};
  StartWatch watch;
  std::string reason; // set by the reader before it sets `failed`

  // One call per block, on the ring's reader thread, so the blocks arrive in
  // order and the private fields need no lock: only this thread touches them
  // until the main loop has stopped the ring.
  void OnRecv(const char* data, int len, int) override {
    if (finished) return;
    if (raw_) {
      Write(data, len);
      return;
    }
    inRecv = true;
    Take(data, len);
    lastBlockAt = NowSeconds();
    inRecv = false;
  }

  void OnConnect(int) override {}
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char* text, int level) override { watch.See(text, level); }

  // After the reader has been stopped: tells the sender why the copy ended.
  void GiveUp(const std::string& why) {
    if (failed) return;
    reason = why;
    failed = true;
    finished = true;
    Tell('F', next_, why);
  }
  // On the main loop, every few milliseconds: once a second without a
  // message, a heartbeat, so a sender waiting while this receiver's output is
  // slow or blocked knows it is alive. At most kBeats of them follow the last
  // block taken: a sender that has gone stops reading, and the ring must keep
  // room for the confirmations still owed.
  void Beat() {
    if (!started || finished || beats_ >= kBeats) return;
    if (NowSeconds() - lastToldAt_ < 1.0) return;
    ++beats_;
    Tell('H', 0);
  }

  void Finish() {
    progress_.Done();
    if (acks_) acks_->Stop();
    acks_.reset();
  }

private:
  void Take(const char* data, int len) {
    beats_ = 0;
    if (!IsOurs(data, len)) {
      if (started) Refuse("a block that is not part of the stream");
      return; // before the start: foreign leftovers
    }
    const char type = data[2];
    const std::uint32_t stream = GetU32(data + 4), seq = GetU32(data + 8);
    if (!started) {
      if (type == 'S' && seq == 0) Begin(stream);
      return; // the tail of an earlier stream
    }
    if (stream != stream_) {
      // That sender waits for a confirmation too, and no later receiver
      // can give it one once its blocks are taken here: it is told as well.
      TellStranger(ring_, stream,
                   "it was taking another stream from this ring and refused this one");
      return Refuse(type == 'S' ? "the start of a second stream: is another sender writing to "
                                  "this ring?"
                                : "a block of another stream: is another sender writing to "
                                  "this ring?");
    }
    if (seq != next_)
      return Refuse("block " + std::to_string(seq) + " where block " + std::to_string(next_) +
                    " was due, so blocks are missing: is another receiver reading this ring?");
    ++next_;
    switch (type) {
    case 'D':
      if (!Write(data + kHeaderSize, len - kHeaderSize)) return;
      break;
    case 'K':
      break;
    case 'E':
      if (len < kHeaderSize + 8 || GetU64(data + kHeaderSize) != bytes) {
        return Refuse("an end after " + std::to_string(bytes.load()) +
                      " bytes that counts another number");
      }
      Tell('A', seq);
      finished = true;
      return;
    case 'X':
      reason = "the sender aborted the stream after " + std::to_string(bytes.load()) +
               " bytes; the output is incomplete";
      failed = true;
      finished = true;
      return;
    default:
      return Refuse("a block of unknown type");
    }
    if (IsAckPoint(type, seq)) Tell('A', seq);
  }

  void Begin(std::uint32_t stream) {
    auto acks = std::make_unique<WatchingClient>();
    Endpoint ring(QZComm_CreateClient(COMM_SHAREMEM, acks.get()));
    if (!ring) return;
    const std::string name = AckRingName(ring_, stream);
    if (ring->Start(nullptr, 0, name.c_str(), kAckBlockSize) != ERR_OK) return;
    if (acks->watch.created) {
      // The sender makes this ring before it writes the start; having to
      // create it means that sender has gone. Its blocks are skipped.
      ring->Stop();
      return;
    }
    acksListener_ = std::move(acks);
    acks_ = std::move(ring);
    stream_ = stream;
    next_ = 1;
    started = true;
    Tell('A', 0);
  }

  // Gives up on another sender's stream through that sender's own
  // confirmation ring, when it still has one (a ring this has to create
  // belongs to nobody, and goes again with the Stop).
  static void TellStranger(const std::string& dataRing, std::uint32_t stream,
                           const std::string& why) {
    WatchingClient log;
    Endpoint ring(QZComm_CreateClient(COMM_SHAREMEM, &log));
    if (!ring) return;
    const std::string name = AckRingName(dataRing, stream);
    if (ring->Start(nullptr, 0, name.c_str(), kAckBlockSize) != ERR_OK) return;
    if (!log.watch.created) {
      char block[kAckBlockSize];
      PutHeader(block, 'F', stream, 0);
      const std::size_t n =
          why.size() < sizeof block - kHeaderSize ? why.size() : sizeof block - kHeaderSize;
      std::memcpy(block + kHeaderSize, why.data(), n);
      ring->Send(block, static_cast<int>(kHeaderSize + n), 0, 0);
    }
    ring->Stop();
  }

  bool Write(const char* data, int len) {
    if (!WriteData(data, static_cast<std::size_t>(len))) {
      GiveUpHere("cannot write its output: " + ErrnoText());
      return false;
    }
    bytes += static_cast<std::uint64_t>(len);
    progress_.Update(bytes);
    return true;
  }

  void Refuse(const std::string& why) { GiveUpHere("the ring delivered " + why); }
  void GiveUpHere(const std::string& why) {
    reason = why;
    failed = true;
    finished = true;
    Tell('F', next_, why);
  }

  // The confirmation ring has room: see the top of the file. The reader and
  // the main loop (heartbeats, the last word) both write to it, one at a time.
  void Tell(char type, std::uint32_t seq, const std::string& text = "") {
    std::lock_guard<std::mutex> lock(tellMutex_);
    if (!acks_) return;
    lastToldAt_ = NowSeconds();
    char block[kAckBlockSize];
    PutHeader(block, type, stream_, seq);
    const std::size_t n =
        text.size() < sizeof block - kHeaderSize ? text.size() : sizeof block - kHeaderSize;
    std::memcpy(block + kHeaderSize, text.data(), n);
    acks_->Send(block, static_cast<int>(kHeaderSize + n), 0, 0);
  }

  static constexpr int kBeats = 12;

  const bool raw_;
  const std::string ring_; // the data ring, which names the confirmation rings
  Progress progress_;
  std::mutex tellMutex_;
  std::atomic<double> lastToldAt_{0};
  // Heartbeats since the last block: reset by the reader, counted by the
  // main loop.
  std::atomic<int> beats_{0};
  // Written by the reader before it sets `started`; read by the main loop
  // after it.
  std::uint32_t stream_ = 0;
  std::uint32_t next_ = 0;
  std::unique_ptr<WatchingClient> acksListener_;
  Endpoint acks_;
};

// --raw only. Ctrl-C must end the sender cleanly, but a raw Send waits for
// room in the ring for as long as it takes, and with no consumer that is for
// ever. When a stop has been asked for while the sender is inside Send, this
// stops the producer from here: the waiting Send returns with the bytes it
// wrote, and the stream is abandoned (a receiver still attached finds it
// incomplete).
void StopBlockedSender(IQZComm* producer, const std::atomic<bool>& sending) {
  while (sending && !StopRequested()) SleepMs(20);
  if (sending) producer->Stop();
}

const OptionSpec kSendOptions[] = {
    {"block-size", "N", "bytes per ring block, header included (default 65536)"},
    {"timeout", "SECONDS",
     "give up when the receiver, once it took the stream, confirms nothing for this long "
     "(default 5; 0: never)"},
    {"raw", nullptr, "plain blocks, no header, no confirmation (see above)"},
    {nullptr, nullptr, nullptr},
};

const OptionSpec kRecvOptions[] = {
    {"block-size", "N", "bytes per ring block; must match the sender (default 65536)"},
    {"timeout", "SECONDS",
     "give up when the sender sends nothing for this long (default 5; 0: never)"},
    {"raw", nullptr, "write every block as it is and run until Ctrl-C"},
    {nullptr, nullptr, nullptr},
};

int SendRaw(const Command& cmd, IQZComm* producer, Input& in, const std::string& name, int size) {
  std::unique_ptr<char[]> block(new char[static_cast<std::size_t>(size)]);
  // Written by the main thread when it is done with Send, read by the rescuer.
  std::atomic<bool> sending{true};
  std::thread rescuer(StopBlockedSender, producer, std::cref(sending));
  Progress progress(cmd, "sent");
  bool ok = true, end = false;
  std::uint64_t total = 0;
  while (ok && !end && !StopRequested()) {
    int filled = 0;
    while (filled < size) {
      std::size_t got = 0;
      ReadResult r = in.Read(block.get() + filled, static_cast<std::size_t>(size - filled), &got,
                             filled > 0 ? 0 : 100);
      if (r == ReadResult::Data) {
        filled += static_cast<int>(got);
        continue;
      }
      if (r == ReadResult::Error) {
        Note(cmd, "cannot read the input: " + ErrnoText());
        ok = false;
      }
      if (r != ReadResult::Timeout) end = true;
      break;
    }
    if (filled == 0) continue;
    if (producer->Send(block.get(), filled, 0, 0) != filled) ok = false;
    total += static_cast<std::uint64_t>(filled);
    progress.Update(total);
  }
  progress.Done();
  const bool interrupted = StopRequested();
  sending = false;
  rescuer.join();
  producer->Stop();
  if (interrupted) {
    Note(cmd, "interrupted after " + std::to_string(total) + " bytes");
    return kExitInterrupted;
  }
  if (!ok) return Fail(cmd, "writing to ring " + name + " failed");
  Note(cmd, "wrote " + std::to_string(total) +
                " bytes into the ring; with --raw nothing tells whether a receiver took them");
  return kExitOk;
}

} // namespace

int RunShmSend(const Args& args) {
  const Command& cmd = kShmSendCommand;
  long long blockSize = kDefaultBlockSize;
  double timeout = kDefaultTimeout;
  int status = kExitOk;
  if (!ParseRingOptions(cmd, args, &blockSize, &timeout, &status)) return status;
  const bool raw = args.Has("raw");
  Input in;
  if (args.Positional().size() > 1 && args.Positional()[1] != "-") {
    if (!in.OpenFile(args.Positional()[1].c_str()))
      return Fail(cmd, "cannot open " + args.Positional()[1] + ": " + ErrnoText());
  } else {
    in.UseStdin();
  }
  SeparateDataFromDiagnostics();

  // The producing end of a ring is the client role.
  WatchingClient producerLog;
  Endpoint producer(QZComm_CreateClient(COMM_SHAREMEM, &producerLog));
  if (!producer) return Fail(cmd, "this library build has no shared-memory transport");
  const std::string& name = args.Positional()[0];
  const int size = static_cast<int>(blockSize);
  // Confirmation rings of this ring that ends killed outright left behind.
  RemoveDeadRings(AckRingPrefix(name));
  if (int rc = producer->Start(nullptr, 0, name.c_str(), size); rc != ERR_OK)
    return Fail(cmd, StartFailure(name, rc, producerLog.watch, "receiver"));
  if (raw) return SendRaw(cmd, producer.get(), in, name, size);
  // A ring this sender had to create has no receiver yet.
  bool noted = false;
  if (producerLog.watch.created) {
    Note(cmd, "waiting for a receiver on ring " + name);
    noted = true;
  }

  // The confirmation ring, named after a stream number nobody else uses.
  std::minstd_rand rng(std::random_device{}() ^ static_cast<unsigned>(ProcessId()));
  std::uint32_t stream = 0;
  std::unique_ptr<AckListener> acks;
  Endpoint ackRing;
  for (int attempt = 0; attempt < 8 && !ackRing; ++attempt) {
    stream = static_cast<std::uint32_t>(rng()) | 1u;
    acks = std::make_unique<AckListener>(stream);
    ackRing.reset(QZComm_CreateServer(COMM_SHAREMEM, acks.get()));
    if (!ackRing) break;
    const std::string ackName = AckRingName(name, stream);
    if (ackRing->Start(nullptr, 0, ackName.c_str(), kAckBlockSize) != ERR_OK ||
        acks->watch.opened) {
      ackRing.reset(); // in use by another pair: take another number
    }
  }
  if (!ackRing) {
    producer->Stop();
    return Fail(cmd, "cannot create the confirmation ring for ring " + name);
  }

  std::unique_ptr<char[]> block(new char[static_cast<std::size_t>(size)]);
  std::uint32_t seq = 0;
  // The ack points sent and not yet confirmed, oldest first: their sequence
  // numbers and send times, in a ring buffer as large as the window allows.
  struct Pending {
    std::uint32_t seq;
    double at;
  };
  constexpr std::size_t kPendingCap = kWindow + 16;
  Pending pending[kPendingCap];
  std::size_t pendingHead = 0, pendingCount = 0;
  const auto pushPending = [&](std::uint32_t s, double at) {
    if (pendingCount == kPendingCap) return; // cannot happen within the window
    pending[(pendingHead + pendingCount) % kPendingCap] = Pending{s, at};
    ++pendingCount;
  };
  std::string failure;
  const double startedAt = NowSeconds();
  // Whether the receiver is still with us: false (with `failure` set) when
  // it gave up, or when a confirmation it owes is overdue.
  const auto receiverAlive = [&]() {
    if (acks->failed) {
      failure = "the receiver gave up: " + acks->reason;
      return false;
    }
    const std::uint32_t acked = acks->acked;
    const bool seen = acks->seen;
    while (pendingCount > 0 && seen && pending[pendingHead].seq <= acked) {
      pendingHead = (pendingHead + 1) % kPendingCap;
      --pendingCount;
    }
    if (!seen) {
      // The ring was there before this sender: a receiver (or another
      // sender) holds it, and a receiver stopped before it took the stream
      // keeps this one waiting too, since --timeout counts only from then.
      if (!noted && NowSeconds() - startedAt > 1.0) {
        Note(cmd, "waiting for a receiver on ring " + name +
                      " to take the stream (--timeout counts once one has)");
        noted = true;
      }
      return true; // nobody has taken the stream yet: wait for one
    }
    if (timeout > 0 && pendingCount > 0) {
      const double last = acks->lastAckAt;
      const double since = pending[pendingHead].at > last ? pending[pendingHead].at : last;
      if (NowSeconds() - since > timeout) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", timeout);
        failure = "the receiver confirmed nothing for " + std::string(text) +
                  " s (stopped, killed, or its output is blocked; see --timeout)";
        return false;
      }
    }
    return true;
  };
  // Waits until the window has room for one more block.
  const auto waitForRoom = [&](bool stoppable) {
    for (;;) {
      if (!receiverAlive()) return false;
      if (stoppable && StopRequested()) return false;
      const std::uint32_t base = acks->seen ? acks->acked.load() : 0;
      if (seq - base <= kWindow) return true;
      SleepMs(1);
    }
  };
  // The window keeps Send from waiting while this sender is the ring's only
  // writer. Should another writer fill the ring all the same, Send would wait
  // for ever, and nothing can take it back: after the time-out the process
  // says why and ends without clean-up.
  // Written by the main thread around each Send, read by the watchdog.
  std::atomic<double> inSendSince{0};
  std::atomic<bool> watching{true};
  std::thread watchdog([&] {
    while (watching) {
      SleepMs(100);
      const double since = inSendSince;
      if (timeout > 0 && since > 0 && NowSeconds() - since > timeout + 1) {
        Note(cmd, "ring " + name + " stayed full: another writer fills it; giving up");
        std::_Exit(kExitFailed);
      }
    }
  });
  double lastSentAt = NowSeconds();
  const auto sendBlock = [&](char type, int payload) {
    PutHeader(block.get(), type, stream, seq);
    const int n = kHeaderSize + payload;
    inSendSince = NowSeconds();
    const bool ok = producer->Send(block.get(), n, 0, 0) == n;
    inSendSince = 0;
    if (ok && IsAckPoint(type, seq)) pushPending(seq, NowSeconds());
    ++seq;
    lastSentAt = NowSeconds();
    return ok;
  };

  Progress progress(cmd, "sent");
  bool ok = sendBlock('S', 0);
  bool end = false;
  std::uint64_t total = 0;
  while (ok && !end && !StopRequested()) {
    if (!waitForRoom(true)) break;
    // Fill the block as far as the input allows without waiting long, so a
    // file goes in full blocks and typed lines go at once.
    int filled = kHeaderSize;
    while (filled < size) {
      std::size_t got = 0;
      ReadResult r = in.Read(block.get() + filled, static_cast<std::size_t>(size - filled), &got,
                             filled > kHeaderSize ? 0 : 100);
      if (r == ReadResult::Data) {
        filled += static_cast<int>(got);
        continue;
      }
      if (r == ReadResult::Error) {
        failure = "cannot read the input: " + ErrnoText();
        ok = false;
      }
      if (r != ReadResult::Timeout) end = true;
      break;
    }
    if (!ok) break;
    if (filled == kHeaderSize) {
      if (!end && NowSeconds() - lastSentAt >= kKeepAliveSeconds) ok = sendBlock('K', 0);
      continue;
    }
    ok = sendBlock('D', filled - kHeaderSize);
    total += static_cast<std::uint64_t>(filled - kHeaderSize);
    progress.Update(total);
  }
  bool confirmed = false;
  if (ok && end && failure.empty() && waitForRoom(true)) {
    PutU64(block.get() + kHeaderSize, total);
    const std::uint32_t last = seq;
    ok = sendBlock('E', 8);
    while (ok && !StopRequested() && receiverAlive()) {
      if (acks->seen && acks->acked >= last) {
        confirmed = true;
        break;
      }
      SleepMs(1);
    }
  }
  progress.Done();
  const bool interrupted = !confirmed && StopRequested();
  if (!confirmed) {
    // Tell a receiver that the stream ends here incomplete; the window always
    // leaves room for the mark.
    const std::uint32_t base = acks->seen ? acks->acked.load() : 0;
    if (seq - base <= kWindow + 8) sendBlock('X', 0);
  }
  watching = false;
  watchdog.join();
  ackRing->Stop();
  producer->Stop();
  if (interrupted) {
    Note(cmd, "interrupted after " + std::to_string(total) + " bytes; the stream is incomplete");
    return kExitInterrupted;
  }
  if (!confirmed) {
    if (failure.empty()) failure = "writing to ring " + name + " failed";
    return Fail(cmd, failure);
  }
  Note(cmd, "sent " + std::to_string(total) + " bytes; the receiver confirmed them all");
  return kExitOk;
}

int RunShmRecv(const Args& args) {
  const Command& cmd = kShmRecvCommand;
  long long blockSize = kDefaultBlockSize;
  double timeout = kDefaultTimeout;
  int status = kExitOk;
  if (!ParseRingOptions(cmd, args, &blockSize, &timeout, &status)) return status;
  SeparateDataFromDiagnostics();

  const bool raw = args.Has("raw");
  RecvListener listener(cmd, args.Positional()[0], raw);
  // The consuming end is the server role: Start gives it a reader thread that
  // calls OnRecv once per block.
  Endpoint consumer(QZComm_CreateServer(COMM_SHAREMEM, &listener));
  if (!consumer) return Fail(cmd, "this library build has no shared-memory transport");
  const std::string& name = args.Positional()[0];
  RemoveDeadRings(AckRingPrefix(name));
  if (int rc = consumer->Start(nullptr, 0, name.c_str(), static_cast<int>(blockSize)); rc != ERR_OK)
    return Fail(cmd, StartFailure(name, rc, listener.watch, "sender"));
  if (!raw) Note(cmd, "waiting for a stream on ring " + name);

  bool silent = false;
  while (!listener.finished && !StopRequested()) {
    SleepMs(10);
    if (!raw) listener.Beat();
    if (!raw && timeout > 0 && listener.started && !listener.inRecv &&
        NowSeconds() - listener.lastBlockAt > timeout) {
      silent = true;
      break;
    }
  }
  const bool interrupted = !listener.finished && !silent;
  // Stop joins the reader; only then may the listener's fields be read freely.
  consumer->Stop();
  if (silent) {
    char text[64];
    std::snprintf(text, sizeof text, "%g", timeout);
    listener.GiveUp("nothing came from the sender for " + std::string(text) +
                    " s (stopped or killed; see --timeout); the output is incomplete");
  } else if (interrupted && listener.started) {
    listener.GiveUp("the receiver was interrupted");
  }
  listener.Finish();
  consumer.reset();
  if (listener.failed && !interrupted) return OutputFailure(cmd, listener.reason);
  if (interrupted) return kExitInterrupted;
  Note(cmd, "received " + std::to_string(listener.bytes.load()) + " bytes");
  return kExitOk;
}

const Command kShmSendCommand = {
    "shm-send",
    "shm-send [options] NAME [FILE]",
    "write FILE (or stdin) into the shared-memory ring NAME",
    "Opens the ring NAME (creating it when it does not exist yet) as its producer and\n"
    "writes FILE, or standard input when FILE is missing or \"-\", into it. Start\n"
    "\"qzcomm shm-recv NAME\" before or after, in another shell; both must use the same\n"
    "--block-size. The receiver confirms what it has written out through a second ring.\n"
    "Exit status 0 only when the receiver has confirmed the whole stream; 1 when it\n"
    "gave up, confirmed nothing for --timeout seconds, or the ring exists with\n"
    "another block size; 130 on Ctrl-C (the receiver is told the stream is incomplete).\n"
    "Until a receiver takes the stream the sender waits for one, however long:\n"
    "--timeout counts from then on, so a receiver stopped before it took the stream\n"
    "keeps the sender waiting until Ctrl-C.\n"
    "With --raw the blocks carry only the data, for a consumer of your own; nothing\n"
    "comes back, so status 0 then means only that the whole input went into the ring,\n"
    "not that anyone took it (a ring nobody holds any more is gone with its blocks).\n"
    "NAME has 1 to 55 characters, without '/' or '\\'.",
    kSendOptions,
    1,
    2,
    RunShmSend,
};

const Command kShmRecvCommand = {
    "shm-recv",
    "shm-recv [options] NAME",
    "write what arrives in the shared-memory ring NAME to stdout",
    "Opens the ring NAME (creating it when it does not exist yet) as its consumer and\n"
    "writes the stream that \"qzcomm shm-send NAME\" puts in to standard output,\n"
    "byte for byte. Ends with status 0 at the end of that stream; 1 when the sender\n"
    "aborted it or sent nothing for --timeout seconds, when the ring delivers blocks\n"
    "that do not belong to it, or when the output cannot be written; 130 on Ctrl-C.\n"
    "Until a sender starts a stream the receiver waits for one.",
    kRecvOptions,
    1,
    1,
    RunShmRecv,
};

} // namespace qzcli
