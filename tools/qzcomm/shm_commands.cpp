// shm-send and shm-recv: a byte stream through a shared-memory ring.
//
// The ring carries blocks, with nothing to mark where a stream begins or ends,
// and data flows one way only. So unless --raw is given the two commands put
// a small header of their own at the front of every block:
//
//   offset 0  'Q' 'Z'     tells our blocks from anything else in the ring
//   offset 2  type        'S' start, 'D' data, 'E' end, 'P' padding
//   offset 3  '1'         version of this header
//   offset 4  stream      32-bit random number of this sender's stream (LE)
//   offset 8  sequence    32-bit number of the block in the stream (LE)
//   offset 12 payload     data blocks only
//
// The receiver skips everything until a start block (stale blocks of an
// earlier stream, the creator's warm-up), then insists on consecutive
// sequence numbers of that one stream, so a lost, repeated or foreign block
// fails the copy instead of corrupting it.
//
// The sender must not give up the ring before the receiver has taken the end
// block: on Windows the last process to let go of a ring destroys it, data and
// all. The ring holds at most 63 blocks, so after the end block the sender
// writes 63 padding blocks: the last of those fits only once the receiver has
// taken (and finished with) every block up to the end block.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "commands.h"
#include "console.h"

namespace qzcli {
namespace {

constexpr int kHeaderSize = 12;
constexpr int kRingCapacity = 63; // 64 blocks, one always free
constexpr int kDefaultBlockSize = 65536;
constexpr long long kMaxBlockSize = 33554427; // the largest a ring of 64 blocks allows
constexpr int kMaxNameLength = 55;

void PutU32(char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

std::uint32_t GetU32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i)
    v |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])) << (8 * i);
  return v;
}

void PutHeader(char* block, char type, std::uint32_t stream, std::uint32_t seq) {
  block[0] = 'Q';
  block[1] = 'Z';
  block[2] = type;
  block[3] = '1';
  PutU32(block + 4, stream);
  PutU32(block + 8, seq);
}

// Options both commands share.
bool ParseRingOptions(const Command& cmd, const Args& args, long long* blockSize, int* status) {
  const std::string& name = args.Positional()[0];
  if (name.empty() || name.size() > kMaxNameLength) {
    *status = UsageError(cmd, "NAME must have 1 to 55 characters");
    return false;
  }
  const long long lo = args.Has("raw") ? 1 : kHeaderSize + 1;
  if (args.Has("block-size") &&
      !ParseSize(args.Value("block-size"), lo, kMaxBlockSize, blockSize)) {
    *status = UsageError(cmd, "--block-size takes " + std::to_string(lo) + " to " +
                                  std::to_string(kMaxBlockSize) + " bytes");
    return false;
  }
  return true;
}

class RecvListener final : public IServerListener {
public:
  explicit RecvListener(bool raw) : raw_(raw) {}

  // Written by the reader thread, read by the main loop.
  std::atomic<bool> finished{false}; // the end block came (or the output failed)
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> bytes{0};

  // One call per block, on the ring's reader thread, so the blocks arrive in
  // order and these fields need no lock: only this thread touches them.
  void OnRecv(const char* data, int len, int) override {
    if (finished) return;
    if (raw_) {
      Write(data, len);
      return;
    }
    if (len < kHeaderSize || data[0] != 'Q' || data[1] != 'Z' || data[3] != '1') {
      if (started_) Refuse("a block that is not part of the stream");
      return; // before the start: warm-up or foreign leftovers
    }
    const char type = data[2];
    const std::uint32_t stream = GetU32(data + 4), seq = GetU32(data + 8);
    if (type == 'S' && seq == 0) {
      if (started_) return Refuse("a second stream started in the ring");
      started_ = true;
      stream_ = stream;
      next_ = 1;
      return;
    }
    if (!started_) return; // the tail of an earlier stream
    if (stream != stream_) return Refuse("a block of another stream");
    if (type == 'P') return;
    if (seq != next_)
      return Refuse("block " + std::to_string(next_) + " is missing (got " + std::to_string(seq) +
                    ")");
    ++next_;
    if (type == 'D') {
      Write(data + kHeaderSize, len - kHeaderSize);
    } else if (type == 'E') {
      finished = true;
    } else {
      Refuse("a block of unknown type");
    }
  }

  void OnConnect(int) override {}
  void OnSend(const char*, int, int) override {}
  void OnDisconnect(int) override {}
  void OnLog(const char*, int) override {}

  std::string reason; // set by the reader before it sets `failed`

private:
  void Write(const char* data, int len) {
    if (!WriteData(data, static_cast<std::size_t>(len))) {
      reason = "cannot write the output";
      failed = true;
      finished = true;
      return;
    }
    bytes += static_cast<std::uint64_t>(len);
  }
  void Refuse(const std::string& why) {
    reason = "the ring delivered " + why +
             "; do both sides use the same --block-size, and is this the only sender?";
    failed = true;
    finished = true;
  }

  const bool raw_;
  bool started_ = false;
  std::uint32_t stream_ = 0;
  std::uint32_t next_ = 0;
};

// Ctrl-C must end the sender cleanly, but Send waits for room in the ring for
// as long as it takes, and with no consumer that is for ever. When a stop has
// been asked for while the sender is inside Send, this stops the producer
// from here: the waiting Send returns with the bytes it wrote, and the stream
// is abandoned (a receiver still attached finds it incomplete).
void StopBlockedSender(IQZComm* producer, const std::atomic<bool>& sending) {
  while (sending && !StopRequested()) SleepMs(20);
  if (sending) producer->Stop();
}

const OptionSpec kSendOptions[] = {
    {"block-size", "N", "bytes per ring block, header included (default 65536)"},
    {"raw", nullptr, "plain blocks, no stream header; the receiver must be running"},
    {nullptr, nullptr, nullptr},
};

const OptionSpec kRecvOptions[] = {
    {"block-size", "N", "bytes per ring block; must match the sender (default 65536)"},
    {"raw", nullptr, "write every block as it is and run until Ctrl-C"},
    {nullptr, nullptr, nullptr},
};

} // namespace

int RunShmSend(const Args& args) {
  const Command& cmd = kShmSendCommand;
  long long blockSize = kDefaultBlockSize;
  int status = kExitOk;
  if (!ParseRingOptions(cmd, args, &blockSize, &status)) return status;
  const bool raw = args.Has("raw");
  Input in;
  if (args.Positional().size() > 1 && args.Positional()[1] != "-") {
    if (!in.OpenFile(args.Positional()[1].c_str()))
      return Fail(cmd, "cannot open " + args.Positional()[1] + ": " + ErrnoText());
  } else {
    in.UseStdin();
  }
  SeparateDataFromDiagnostics();

  // The producing end of a ring is the client role; it has no listener calls
  // but OnLog, and the library writes those lines itself.
  Endpoint producer(QZComm_CreateClient(COMM_SHAREMEM, nullptr));
  if (!producer) return Fail(cmd, "this library build has no shared-memory transport");
  const std::string& name = args.Positional()[0];
  const int size = static_cast<int>(blockSize);
  if (int rc = producer->Start(nullptr, 0, name.c_str(), size); rc != ERR_OK)
    return Fail(cmd, "cannot open or create ring " + name + " (code " + std::to_string(rc) + ")");

  std::unique_ptr<char[]> block(new char[static_cast<std::size_t>(size)]);
  const int header = raw ? 0 : kHeaderSize;
  const std::uint32_t stream = static_cast<std::uint32_t>(std::minstd_rand(static_cast<unsigned>(
      ProcessId() ^ std::chrono::steady_clock::now().time_since_epoch().count()))());
  std::uint32_t seq = 0;
  auto sendControl = [&](char type) {
    PutHeader(block.get(), type, stream, type == 'P' ? 0 : seq++);
    return producer->Send(block.get(), kHeaderSize, 0, 0) == kHeaderSize;
  };

  // Written by the main thread when it is done with Send, read by the rescuer.
  std::atomic<bool> sending{true};
  std::thread rescuer(StopBlockedSender, producer.get(), std::cref(sending));

  bool ok = raw || sendControl('S');
  bool end = false;
  std::uint64_t total = 0;
  while (ok && !end && !StopRequested()) {
    // Fill the block as far as the input allows without waiting long, so a
    // file goes in full blocks and typed lines go at once.
    int filled = header;
    while (filled < size) {
      std::size_t got = 0;
      ReadResult r = in.Read(block.get() + filled, static_cast<std::size_t>(size - filled), &got,
                             filled > header ? 0 : 100);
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
    if (filled == header) continue;
    if (!raw) PutHeader(block.get(), 'D', stream, seq++);
    // A block no larger than the block size is one ring block; Send waits
    // while the ring is full.
    if (producer->Send(block.get(), filled, 0, 0) != filled) ok = false;
    total += static_cast<std::uint64_t>(filled - header);
  }
  if (ok && end && !raw) {
    ok = sendControl('E');
    for (int i = 0; i < kRingCapacity && ok && !StopRequested(); ++i) ok = sendControl('P');
  }
  const bool interrupted = StopRequested();
  sending = false;
  rescuer.join();
  producer->Stop();
  producer.reset();
  if (interrupted) {
    Note(cmd, "interrupted after " + std::to_string(total) + " bytes; the stream is incomplete");
    return kExitInterrupted;
  }
  if (!ok) return Fail(cmd, "writing to ring " + name + " failed");
  Note(cmd, "sent " + std::to_string(total) + " bytes");
  return kExitOk;
}

int RunShmRecv(const Args& args) {
  const Command& cmd = kShmRecvCommand;
  long long blockSize = kDefaultBlockSize;
  int status = kExitOk;
  if (!ParseRingOptions(cmd, args, &blockSize, &status)) return status;
  SeparateDataFromDiagnostics();

  RecvListener listener(args.Has("raw"));
  // The consuming end is the server role: Start gives it a reader thread that
  // calls OnRecv once per block.
  Endpoint consumer(QZComm_CreateServer(COMM_SHAREMEM, &listener));
  if (!consumer) return Fail(cmd, "this library build has no shared-memory transport");
  const std::string& name = args.Positional()[0];
  if (int rc = consumer->Start(nullptr, 0, name.c_str(), static_cast<int>(blockSize)); rc != ERR_OK)
    return Fail(cmd, "cannot open or create ring " + name + " (code " + std::to_string(rc) + ")");

  while (!listener.finished && !StopRequested()) SleepMs(10);
  const bool interrupted = !listener.finished;
  // Stop joins the reader; only then may the listener's fields be read freely.
  consumer->Stop();
  consumer.reset();
  if (listener.failed) return Fail(cmd, listener.reason);
  if (interrupted) return args.Has("raw") ? kExitOk : kExitInterrupted;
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
    "--block-size. Ends when the receiver has taken the whole stream, with status 0.\n"
    "NAME has 1 to 55 characters.",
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
    "byte for byte. Ends with status 0 at the end of that stream, 1 when the ring\n"
    "delivers blocks that do not belong to it, 130 on Ctrl-C.",
    kRecvOptions,
    1,
    1,
    RunShmRecv,
};

} // namespace qzcli
