/* A C host built for Microsoft's toolchain (clang for x86_64-pc-windows-msvc,
 * freestanding, no C runtime), linked by lld-link against qzcomm_c.lib, the
 * C interface's import library, as a host linked by Microsoft's linker is:
 * every function of qzcomm_c.h through the header and that library alone,
 * with a ring carried from a producer to a consumer's callback. Exit code 0
 * when all holds; the first failed check is printed and is the exit code. */
#include "qzcomm_c.h"

__declspec(dllimport) void __stdcall ExitProcess(unsigned code);
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long which);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* data, unsigned long len,
                                              unsigned long* written, void* overlapped);
__declspec(dllimport) void __stdcall Sleep(unsigned long ms);
__declspec(dllimport) unsigned long __stdcall GetCurrentProcessId(void);

/* What the compiler may call on its own in a program without a runtime. */
void* memset(void* dst, int value, unsigned long long n) {
  unsigned char* p = (unsigned char*)dst;
  while (n-- > 0) *p++ = (unsigned char)value;
  return dst;
}
int _fltused = 0;

static void Print(const char* text) {
  unsigned long len = 0, written = 0;
  while (text[len] != 0) ++len;
  WriteFile(GetStdHandle((unsigned long)-11), text, len, &written, 0);
}

static int g_check = 0;

static void Check(int ok, const char* what) {
  char number[12];
  int i = 11, n = ++g_check;
  if (ok) return;
  number[i] = 0;
  do {
    number[--i] = (char)('0' + n % 10);
    n /= 10;
  } while (n != 0);
  Print("msvc_c_host: check ");
  Print(number + i);
  Print(" failed: ");
  Print(what);
  Print("\n");
  ExitProcess((unsigned)g_check);
}

/* Written by the consumer's reader thread, read by this one. */
static int g_blocks = 0;
static int g_bytes = 0;
static int g_logs = 0;

static void QZCOMM_C_CALL OnRecv(void* user, const char* data, int len, int client_id) {
  Check(user == &g_blocks && client_id == 0, "on_recv's user pointer and client ID");
  Check(len == 5 && data[0] == 'b' && data[4] == (char)('0' + __atomic_load_n(&g_blocks, __ATOMIC_SEQ_CST)),
        "a block arrives whole and in order");
  __atomic_fetch_add(&g_bytes, len, __ATOMIC_SEQ_CST);
  __atomic_fetch_add(&g_blocks, 1, __ATOMIC_SEQ_CST);
}

static void QZCOMM_C_CALL OnLog(void* user, const char* text, int level) {
  (void)user;
  (void)level;
  Check(text != 0 && text[0] != 0, "on_log gets a text");
  __atomic_fetch_add(&g_logs, 1, __ATOMIC_SEQ_CST);
}

static int WaitFor(const int* p, int want) {
  int i;
  for (i = 0; i < 20000; ++i) {
    if (__atomic_load_n(p, __ATOMIC_SEQ_CST) >= want) return 1;
    Sleep(1);
  }
  return 0;
}

void HostMain(void) {
  const char* version = qzcomm_version();
  char name[32] = "qzmsvcc";
  unsigned long pid = GetCurrentProcessId();
  int at = 7, i;
  qzcomm_callbacks consumerEvents, producerEvents;
  qzcomm_endpoint *consumer, *producer, *client, *server;
  char block[5] = {'b', 'l', 'k', '-', '0'};

  Check(version != 0 && version[0] == '0' + QZCOMM_C_VERSION_MAJOR && version[1] == '.',
        "qzcomm_version");
  /* Null handles are refused through every function. */
  Check(qzcomm_start(0, 0, 0, "x", 0) == QZCOMM_ERR_SOCKET, "qzcomm_start(null)");
  Check(qzcomm_send(0, "x", 1, 0, 1) == QZCOMM_ERR_SEND_PARAM, "qzcomm_send(null)");
  Check(qzcomm_recv(0, block, 1, 0, 1) == 0, "qzcomm_recv(null)");
  Check(qzcomm_is_connected(0, 0) == 0 && qzcomm_state(0) == QZCOMM_STATE_IDLE &&
            qzcomm_connect_count(0) == 0,
        "the queries on null");
  qzcomm_disconnect(0, 0);
  qzcomm_stop(0);
  qzcomm_clear(0);
  qzcomm_release(0);

  /* The TCP kinds are created and released unstarted. */
  client = qzcomm_tcp_client_create(0, 0);
  server = qzcomm_tcp_server_create(0, 0);
  Check(client != 0 && server != 0, "the TCP create functions");
  qzcomm_release(client);
  qzcomm_release(server);

  /* A ring of this process's own name. */
  do {
    name[at++] = (char)('a' + pid % 16);
    pid /= 16;
  } while (pid != 0 && at < 30);
  name[at] = 0;

  memset(&consumerEvents, 0, sizeof consumerEvents);
  consumerEvents.on_recv = OnRecv;
  consumerEvents.on_log = OnLog;
  consumer = qzcomm_ring_consumer_create(&consumerEvents, &g_blocks);
  memset(&producerEvents, 0, sizeof producerEvents);
  producerEvents.on_log = OnLog;
  producer = qzcomm_ring_producer_create(&producerEvents, 0);
  Check(consumer != 0 && producer != 0, "the ring create functions");
  Check(qzcomm_start(consumer, 0, 0, name, 64) == QZCOMM_OK, "the consumer starts");
  Check(qzcomm_start(producer, 0, 0, name, 64) == QZCOMM_OK, "the producer starts");
  Check(qzcomm_state(producer) == QZCOMM_STATE_STARTED, "qzcomm_state");
  Check(__atomic_load_n(&g_logs, __ATOMIC_SEQ_CST) > 0, "the opening lines reach on_log");
  for (i = 0; i < 8; ++i) {
    block[4] = (char)('0' + i);
    Check(qzcomm_send(producer, block, 5, 0, 0) == 5, "qzcomm_send");
  }
  Check(WaitFor(&g_blocks, 8), "every block reaches on_recv");
  Check(__atomic_load_n(&g_bytes, __ATOMIC_SEQ_CST) == 40, "no byte more or less");
  qzcomm_stop(producer);
  qzcomm_release(producer);
  qzcomm_release(consumer);
  Print("msvc_c_host: every check passed\n");
  ExitProcess(0);
}
