/* Tests of the C interface, written in C against qzcomm_c.h alone: every
 * function, both links, the thread each callback arrives on, and release from
 * inside callbacks on the worker and on the host thread.
 *
 *   c_api_test CASE      runs one case (ctest runs each as its own test)
 *   c_api_test           lists the cases
 */
#if !defined(_WIN32)
#define _POSIX_C_SOURCE 200809L
#define _DEFAULT_SOURCE /* syscall, for a thread's id */
#endif
#include <qzcomm_c.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <windows.h>
#define dup _dup
#define dup2 _dup2
#define close _close
#define fileno _fileno
typedef DWORD thread_token;
typedef HANDLE thread_handle;
typedef struct thread_start {
  void (*run)(void*);
  void* arg;
} thread_start;
static unsigned __stdcall thread_entry(void* p) {
  thread_start* t = (thread_start*)p;
  t->run(t->arg);
  free(t);
  return 0;
}
static thread_handle start_thread(void (*run)(void*), void* arg) {
  thread_start* t = malloc(sizeof *t);
  t->run = run;
  t->arg = arg;
  return (HANDLE)_beginthreadex(NULL, 0, thread_entry, t, 0, NULL);
}
static void join_thread(thread_handle h) {
  WaitForSingleObject(h, INFINITE);
  CloseHandle(h);
}
static thread_token this_thread(void) { return GetCurrentThreadId(); }
static void sleep_ms(int ms) { Sleep((DWORD)ms); }
static int process_id(void) { return _getpid(); }
#else
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
typedef pthread_t thread_token;
typedef pthread_t thread_handle;
typedef struct thread_start {
  void (*run)(void*);
  void* arg;
} thread_start;
static void* thread_entry(void* p) {
  thread_start* t = (thread_start*)p;
  t->run(t->arg);
  free(t);
  return NULL;
}
static thread_handle start_thread(void (*run)(void*), void* arg) {
  thread_start* t = malloc(sizeof *t);
  t->run = run;
  t->arg = arg;
  pthread_t h;
  pthread_create(&h, NULL, thread_entry, t);
  return h;
}
static void join_thread(thread_handle h) { pthread_join(h, NULL); }
static thread_token this_thread(void) { return pthread_self(); }
static void sleep_ms(int ms) {
  struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}
static int process_id(void) { return (int)getpid(); }
#endif

static int same_thread(thread_token a, thread_token b) {
#if defined(_WIN32)
  return a == b;
#else
  return pthread_equal(a, b);
#endif
}

static int failures = 0;
#define CHECK(cond)                                                                                \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);                     \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)
#define CHECK_EQ(a, b)                                                                             \
  do {                                                                                             \
    long long va_ = (long long)(a), vb_ = (long long)(b);                                          \
    if (va_ != vb_) {                                                                              \
      fprintf(stderr, "%s:%d: %s == %s failed: %lld vs %lld\n", __FILE__, __LINE__, #a, #b, va_,   \
              vb_);                                                                                \
      ++failures;                                                                                  \
    }                                                                                              \
  } while (0)

/* Every wait is bounded: a callback that never comes fails the case. */
#define WAIT_MS 20000
static int wait_until(atomic_int* value, int at_least) {
  for (int waited = 0; waited < WAIT_MS; ++waited) {
    if (atomic_load_explicit(value, memory_order_acquire) >= at_least) return 1;
    sleep_ms(1);
  }
  fprintf(stderr, "timed out waiting for %d (have %d)\n", at_least, atomic_load(value));
  return 0;
}

/* What one endpoint's callbacks saw. Counters are atomics; the byte buffer is
 * written only by the thread that delivers on_recv and published through
 * `received` (release), which the test thread reads with acquire. */
typedef struct record {
  qzcomm_endpoint* self;
  thread_token host;
  atomic_int connects, recvs, sends, disconnects, logs;
  atomic_int on_host, on_worker; /* of the calls the case expects on each */
  atomic_int last_client;
  atomic_int received;
  char bytes[1 << 16];
  int echo; /* server: send every chunk straight back */
  int release_in;
  atomic_int released;
} record;

enum { RELEASE_NONE, RELEASE_IN_CONNECT, RELEASE_IN_RECV, RELEASE_IN_SEND };

static void init_record(record* r) {
  memset(r, 0, sizeof *r);
  r->host = this_thread();
}

static void note_thread(record* r) {
  if (same_thread(this_thread(), r->host))
    atomic_fetch_add(&r->on_host, 1);
  else
    atomic_fetch_add(&r->on_worker, 1);
}

static void maybe_release(record* r, int where) {
  if (r->release_in != where || atomic_load(&r->released)) return;
  qzcomm_release(r->self);
  atomic_store_explicit(&r->released, 1, memory_order_release);
}

static void QZCOMM_C_CALL on_connect(void* user, int client_id) {
  record* r = (record*)user;
  note_thread(r);
  atomic_store(&r->last_client, client_id);
  atomic_fetch_add_explicit(&r->connects, 1, memory_order_release);
  maybe_release(r, RELEASE_IN_CONNECT);
}

static void QZCOMM_C_CALL on_recv(void* user, const char* data, int len, int client_id) {
  record* r = (record*)user;
  note_thread(r);
  atomic_store(&r->last_client, client_id);
  int have = atomic_load_explicit(&r->received, memory_order_relaxed);
  if (len > 0 && have + len <= (int)sizeof r->bytes) memcpy(r->bytes + have, data, (size_t)len);
  if (r->echo) qzcomm_send(r->self, data, len, client_id, 1);
  atomic_store_explicit(&r->received, have + len, memory_order_release);
  atomic_fetch_add_explicit(&r->recvs, 1, memory_order_release);
  maybe_release(r, RELEASE_IN_RECV);
}

static void QZCOMM_C_CALL on_send(void* user, const char* data, int len, int client_id) {
  record* r = (record*)user;
  (void)data;
  (void)len;
  atomic_store(&r->last_client, client_id);
  atomic_fetch_add_explicit(&r->sends, 1, memory_order_release);
  maybe_release(r, RELEASE_IN_SEND);
}

static void QZCOMM_C_CALL on_disconnect(void* user, int client_id) {
  record* r = (record*)user;
  note_thread(r);
  atomic_store(&r->last_client, client_id);
  atomic_fetch_add_explicit(&r->disconnects, 1, memory_order_release);
}

static void QZCOMM_C_CALL on_log(void* user, const char* text, int level) {
  record* r = (record*)user;
  CHECK(text != NULL && strlen(text) > 0);
  CHECK(level == QZCOMM_LOG_INFO || level == QZCOMM_LOG_ERROR);
  atomic_fetch_add_explicit(&r->logs, 1, memory_order_release);
}

static const qzcomm_callbacks kAll = {on_connect, on_recv, on_send, on_disconnect, on_log};

/* A listening server on a port of its own: ports from a pid-derived start,
 * the next one whenever the port is taken. */
static unsigned short start_server(qzcomm_endpoint* server, int packet_size) {
  unsigned base = 20000u + (unsigned)(process_id() * 37 % 20000);
  for (unsigned i = 0; i < 200; ++i) {
    unsigned short port = (unsigned short)(base + i * 101u % 20000u);
    int rc = qzcomm_start(server, NULL, port, NULL, packet_size);
    if (rc == QZCOMM_OK) return port;
    if (rc != QZCOMM_ERR_BIND) {
      fprintf(stderr, "server start: %d\n", rc);
      return 0;
    }
  }
  return 0;
}

static void ring_name(char* out, size_t n, const char* what) {
  snprintf(out, n, "qzc%d%s", process_id(), what);
}

/* ---- cases ---- */

/* Every function on a null handle and the argument faults of each kind, with
 * the codes of the C++ slots. */
static void null_handles_and_bad_arguments(void) {
  char buf[8];
  CHECK_EQ(qzcomm_start(NULL, "127.0.0.1", 1, NULL, 0), QZCOMM_ERR_SOCKET);
  CHECK_EQ(qzcomm_send(NULL, "x", 1, 0, 0), QZCOMM_ERR_SEND_PARAM);
  CHECK_EQ(qzcomm_recv(NULL, buf, 8, 0, 0), 0);
  qzcomm_disconnect(NULL, 0);
  qzcomm_stop(NULL);
  qzcomm_clear(NULL);
  CHECK_EQ(qzcomm_is_connected(NULL, 0), 0);
  CHECK_EQ(qzcomm_state(NULL), QZCOMM_STATE_IDLE);
  CHECK_EQ(qzcomm_connect_count(NULL), 0);
  qzcomm_release(NULL);
  CHECK(qzcomm_version() != NULL && qzcomm_version()[0] == '0' + QZCOMM_C_VERSION_MAJOR);

  /* Null callbacks: every kind is made and runs without any. */
  qzcomm_endpoint* client = qzcomm_tcp_client_create(NULL, NULL);
  qzcomm_endpoint* server = qzcomm_tcp_server_create(NULL, NULL);
  qzcomm_endpoint* producer = qzcomm_ring_producer_create(NULL, NULL);
  qzcomm_endpoint* consumer = qzcomm_ring_consumer_create(NULL, NULL);
  CHECK(client && server && producer && consumer);
  CHECK_EQ(qzcomm_state(client), QZCOMM_STATE_IDLE);
  CHECK_EQ(qzcomm_send(client, NULL, 1, 0, 0), QZCOMM_ERR_SEND_PARAM);
  CHECK_EQ(qzcomm_send(client, "x", 0, 0, 0), QZCOMM_ERR_SEND_PARAM);
  CHECK_EQ(qzcomm_send(server, "x", 1, 10, 0), QZCOMM_ERR_CLIENT_ID);
  CHECK_EQ(qzcomm_send(server, "x", 1, 0, 0), QZCOMM_ERR_CLIENT_ID);
  CHECK_EQ(qzcomm_send(server, "x", 1, 3, 0), QZCOMM_ERR_CLIENT_CLOSED);
  CHECK_EQ(qzcomm_send(producer, "x", 1, 0, 0), QZCOMM_ERR_RING_PARAM);
  CHECK_EQ(qzcomm_recv(server, buf, 8, 0, 0), 0);
  CHECK_EQ(qzcomm_recv(consumer, buf, 8, 0, 0), 0);
  CHECK_EQ(qzcomm_start(producer, NULL, 0,
                        "a-name-much-too-long-for-any-ring-of-this-library-0123456789", 1024),
           QZCOMM_ERR_SHAREMEM);
  CHECK_EQ(qzcomm_start(consumer, NULL, 0, NULL, 1024), QZCOMM_ERR_SHAREMEM);
  CHECK_EQ(qzcomm_start(producer, NULL, 0, "qzcbad", -5), QZCOMM_ERR_SHAREMEM);
  CHECK_EQ(qzcomm_is_connected(producer, 0), 0);
  qzcomm_release(client);
  qzcomm_release(server);
  qzcomm_release(producer);
  qzcomm_release(consumer);
}

/* A refused connection: the code of the slot, an error line through on_log
 * on the host thread, no on_connect. */
static void failed_connect_reports_its_code(void) {
  record* r = calloc(1, sizeof *r);
  init_record(r);
  qzcomm_endpoint* server = qzcomm_tcp_server_create(NULL, NULL);
  unsigned short port = start_server(server, 0);
  CHECK(port != 0);
  qzcomm_release(server); /* the port is now closed */
  qzcomm_endpoint* client = qzcomm_tcp_client_create(&kAll, r);
  CHECK_EQ(qzcomm_start(client, "127.0.0.1", port, NULL, 1024), QZCOMM_ERR_CONNECT);
  CHECK_EQ(qzcomm_start(client, "not-an-address", port, NULL, 1024), QZCOMM_ERR_CONNECT);
  CHECK(atomic_load(&r->logs) >= 2);
  CHECK_EQ(atomic_load(&r->connects), 0);
  CHECK_EQ(qzcomm_is_connected(client, 0), 0);
  CHECK_EQ(qzcomm_connect_count(client), 0);
  qzcomm_release(client);
  free(r);
}

/* TCP both ways, with every callback on the thread the header names: the
 * server echoes from its worker, the client's worker takes the echo. */
static void tcp_echo_with_callbacks_on_both_threads(void) {
  record* s = calloc(1, sizeof *s);
  record* c = calloc(1, sizeof *c);
  init_record(s);
  init_record(c);
  s->echo = 1;
  s->self = qzcomm_tcp_server_create(&kAll, s);
  c->self = qzcomm_tcp_client_create(&kAll, c);
  unsigned short port = start_server(s->self, 0);
  CHECK(port != 0);
  CHECK_EQ(qzcomm_state(s->self), QZCOMM_STATE_STARTED);
  CHECK_EQ(qzcomm_is_connected(s->self, 0), 1);

  CHECK_EQ(qzcomm_start(c->self, "127.0.0.1", port, NULL, 4096), QZCOMM_OK);
  CHECK_EQ(atomic_load(&c->connects), 1); /* inside start, on this thread */
  CHECK_EQ(atomic_load(&c->on_host), 1);
  CHECK_EQ(qzcomm_state(c->self), QZCOMM_STATE_STARTED);
  CHECK_EQ(qzcomm_is_connected(c->self, 0), 1);
  CHECK_EQ(qzcomm_connect_count(c->self), 1);
  CHECK(wait_until(&s->connects, 1));
  CHECK_EQ(atomic_load(&s->last_client), 1);
  CHECK_EQ(qzcomm_connect_count(s->self), 1);
  CHECK_EQ(qzcomm_is_connected(s->self, 1), 1);

  /* Every byte value, in pieces, and the echo byte for byte. */
  static char msg[40000];
  for (int i = 0; i < (int)sizeof msg; ++i) msg[i] = (char)((i * 7 + i / 256) & 0xff);
  int sent = 0;
  while (sent < (int)sizeof msg) {
    int n = qzcomm_send(c->self, msg + sent, (int)sizeof msg - sent, 0, 1);
    CHECK(n >= 0);
    if (n < 0) break;
    sent += n;
  }
  CHECK(atomic_load(&c->sends) >= 1); /* on_send inside send, on this thread */
  CHECK(wait_until(&c->received, (int)sizeof msg));
  CHECK_EQ(atomic_load_explicit(&c->received, memory_order_acquire), (int)sizeof msg);
  CHECK(memcmp(c->bytes, msg, sizeof msg) == 0);
  CHECK(memcmp(s->bytes, msg, sizeof msg) == 0);
  CHECK_EQ(atomic_load(&c->on_worker), atomic_load(&c->recvs));
  CHECK_EQ(atomic_load(&s->on_host), 0); /* the server's calls: all on its worker */
  /* The echo's on_send comes once the server's send has returned, which may
   * be after the client took the last byte. */
  CHECK(wait_until(&s->sends, 1));

  /* The server drops the client itself: no on_disconnect for that. Then a
   * second client closes, which the server's worker reports. */
  qzcomm_disconnect(s->self, 1);
  CHECK_EQ(qzcomm_is_connected(s->self, 1), 0);
  qzcomm_endpoint* second = qzcomm_tcp_client_create(NULL, NULL);
  CHECK_EQ(qzcomm_start(second, "127.0.0.1", port, NULL, 0), QZCOMM_OK);
  CHECK(wait_until(&s->connects, 2));
  qzcomm_disconnect(second, 0);
  CHECK(wait_until(&s->disconnects, 1));
  CHECK_EQ(atomic_load(&s->disconnects), 1);
  CHECK(atomic_load(&s->logs) >= 2); /* the connect and disconnect lines */
  qzcomm_release(second);

  qzcomm_stop(c->self);
  CHECK_EQ(qzcomm_state(c->self), QZCOMM_STATE_STOPPED);
  CHECK_EQ(qzcomm_is_connected(c->self, 0), 0);
  qzcomm_stop(s->self);
  CHECK_EQ(qzcomm_is_connected(s->self, 0), 0);
  CHECK_EQ(qzcomm_connect_count(s->self), 0);
  qzcomm_release(c->self);
  qzcomm_release(s->self);
  free(s);
  free(c);
}

/* A TCP client without a worker reads with qzcomm_recv. */
static void tcp_client_without_worker_reads_with_recv(void) {
  record* s = calloc(1, sizeof *s);
  init_record(s);
  s->echo = 1;
  s->self = qzcomm_tcp_server_create(&kAll, s);
  unsigned short port = start_server(s->self, 0);
  qzcomm_endpoint* client = qzcomm_tcp_client_create(NULL, NULL);
  CHECK_EQ(qzcomm_start(client, "127.0.0.1", port, NULL, 0), QZCOMM_OK);
  CHECK_EQ(qzcomm_send(client, "hello", 5, 0, 1), 5);
  char got[16];
  int have = 0;
  for (int waited = 0; have < 5 && waited < WAIT_MS; ++waited) {
    int n = qzcomm_recv(client, got + have, (int)sizeof got - have, 0, 1);
    if (n > 0)
      have += n;
    else
      sleep_ms(1);
  }
  CHECK_EQ(have, 5);
  CHECK(memcmp(got, "hello", 5) == 0);
  CHECK_EQ(qzcomm_recv(client, got, (int)sizeof got, 0, 1), 0); /* nothing waiting */
  qzcomm_release(client);
  qzcomm_release(s->self);
  free(s);
}

/* The ring in both directions of its API: numbered blocks from the producer,
 * each one exactly once and in order on the consumer's reader thread; Clear
 * drops what waits. */
static void ring_blocks_arrive_in_order_on_the_reader(void) {
  enum { kBlocks = 1000, kBlock = 64 };
  char name[64];
  ring_name(name, sizeof name, "order");
  record* r = calloc(1, sizeof *r);
  init_record(r);
  qzcomm_endpoint* consumer = qzcomm_ring_consumer_create(&kAll, r);
  record* p = calloc(1, sizeof *p);
  init_record(p);
  qzcomm_endpoint* producer = qzcomm_ring_producer_create(&kAll, p);
  CHECK_EQ(qzcomm_start(consumer, NULL, 0, name, kBlock), QZCOMM_OK);
  CHECK_EQ(qzcomm_start(producer, NULL, 0, name, kBlock), QZCOMM_OK);
  CHECK_EQ(qzcomm_state(producer), QZCOMM_STATE_STARTED);
  CHECK_EQ(qzcomm_is_connected(producer, 0), 1);
  CHECK_EQ(qzcomm_connect_count(consumer), 1);
  CHECK(atomic_load(&r->logs) >= 1 && atomic_load(&p->logs) >= 1); /* opened, created */
  /* Blocks of 4 bytes, each carrying its number. */
  for (int i = 0; i < kBlocks; ++i) {
    unsigned char b[4] = {(unsigned char)i, (unsigned char)(i >> 8), 0xA5, 0x5A};
    CHECK_EQ(qzcomm_send(producer, (const char*)b, 4, 0, 0), 4);
  }
  CHECK(wait_until(&r->recvs, kBlocks));
  CHECK_EQ(atomic_load(&r->recvs), kBlocks);
  CHECK_EQ(atomic_load_explicit(&r->received, memory_order_acquire), 4 * kBlocks);
  for (int i = 0; i < kBlocks; ++i) {
    const unsigned char* b = (const unsigned char*)r->bytes + 4 * i;
    CHECK(b[0] == (unsigned char)i && b[1] == (unsigned char)(i >> 8) && b[2] == 0xA5);
  }
  CHECK_EQ(atomic_load(&r->on_host), 0);
  CHECK_EQ(atomic_load(&r->last_client), 0);
  CHECK_EQ(atomic_load(&p->sends), 0); /* a producer raises only on_log */
  /* A block longer than one block size spans several. */
  static char big[3 * kBlock + 5];
  memset(big, 'b', sizeof big);
  CHECK_EQ(qzcomm_send(producer, big, (int)sizeof big, 0, 0), (int)sizeof big);
  CHECK(wait_until(&r->recvs, kBlocks + 4));
  qzcomm_clear(producer);
  qzcomm_clear(consumer);
  qzcomm_stop(consumer);
  CHECK_EQ(qzcomm_state(consumer), QZCOMM_STATE_STOPPED);
  CHECK_EQ(qzcomm_is_connected(consumer, 0), 0);
  qzcomm_release(producer);
  qzcomm_release(consumer);
  free(r);
  free(p);
}

/* The zero-copy producer: blocks filled in place arrive in order; a TCP
 * endpoint, a null handle and each misuse get their codes, and a loan ended
 * by a stop is not published. */
static void ring_loan_fills_blocks_in_place(void) {
  enum { kBlocks = 300, kBlock = 64 };
  char name[64];
  ring_name(name, sizeof name, "loan");
  record* r = calloc(1, sizeof *r);
  init_record(r);
  qzcomm_endpoint* consumer = qzcomm_ring_consumer_create(&kAll, r);
  qzcomm_endpoint* producer = qzcomm_ring_producer_create(NULL, NULL);
  qzcomm_endpoint* tcp = qzcomm_tcp_client_create(NULL, NULL);
  char* block = name;
  CHECK_EQ(qzcomm_ring_loan(NULL, &block), QZCOMM_ERR_RING_PARAM);
  CHECK(block == NULL);
  CHECK_EQ(qzcomm_ring_loan(tcp, &block), QZCOMM_ERR_RING_PARAM);
  CHECK_EQ(qzcomm_ring_publish(tcp, 1), QZCOMM_ERR_RING_PARAM);
  CHECK_EQ(qzcomm_ring_cancel(NULL), QZCOMM_ERR_RING_PARAM);
  CHECK_EQ(qzcomm_ring_loan(producer, &block), QZCOMM_ERR_RING_PARAM); /* not started */
  CHECK_EQ(qzcomm_start(consumer, NULL, 0, name, kBlock), QZCOMM_OK);
  CHECK_EQ(qzcomm_start(producer, NULL, 0, name, kBlock), QZCOMM_OK);
  CHECK_EQ(qzcomm_ring_publish(producer, 4), QZCOMM_ERR_RING_NO_LOAN);
  int loans = 0;
  for (int i = 0; i < kBlocks; ++loans) {
    CHECK_EQ(qzcomm_ring_loan(producer, &block), kBlock);
    if (block == NULL) break;
    if (i == 0) {
      char* other = NULL;
      CHECK_EQ(qzcomm_ring_loan(producer, &other), QZCOMM_ERR_RING_LOANED);
      CHECK_EQ(qzcomm_send(producer, "x", 1, 0, 0), QZCOMM_ERR_RING_LOANED);
      CHECK_EQ(qzcomm_ring_publish(producer, kBlock + 1), QZCOMM_ERR_RING_LENGTH);
    }
    block[0] = (char)i;
    block[1] = (char)(i >> 8);
    block[2] = (char)0xA5;
    block[3] = (char)0x5A;
    if (loans % 7 == 3) {
      CHECK_EQ(qzcomm_ring_cancel(producer), QZCOMM_OK); /* i again in the next loan */
      continue;
    }
    CHECK_EQ(qzcomm_ring_publish(producer, 4), 4);
    ++i;
  }
  CHECK(wait_until(&r->recvs, kBlocks));
  for (int i = 0; i < kBlocks; ++i) {
    const unsigned char* b = (const unsigned char*)r->bytes + 4 * i;
    CHECK(b[0] == (unsigned char)i && b[1] == (unsigned char)(i >> 8) && b[2] == 0xA5);
  }
  /* A loan across a stop is over: never published. */
  CHECK_EQ(qzcomm_ring_loan(producer, &block), kBlock);
  qzcomm_stop(producer);
  CHECK_EQ(qzcomm_ring_publish(producer, 4), QZCOMM_ERR_RING_STOPPED);
  CHECK_EQ(qzcomm_start(producer, NULL, 0, name, kBlock), QZCOMM_OK);
  CHECK_EQ(qzcomm_send(producer, "end!", 4, 0, 0), 4);
  CHECK(wait_until(&r->recvs, kBlocks + 1));
  qzcomm_stop(consumer);
  CHECK_EQ(atomic_load(&r->recvs), kBlocks + 1);
  CHECK(memcmp(r->bytes + 4 * kBlocks, "end!", 4) == 0);
  qzcomm_release(tcp);
  qzcomm_release(producer);
  qzcomm_release(consumer);
  free(r);
}

/* The library threads that made callbacks, counted by the thread hooks: once
 * each has ended, none of them can make another callback. */
static atomic_int lives_started, lives_ended;
static void QZCOMM_C_CALL count_start(void* user) {
  (void)user;
  atomic_fetch_add(&lives_started, 1);
}
static void QZCOMM_C_CALL count_end(void* user) {
  (void)user;
  atomic_fetch_add_explicit(&lives_ended, 1, memory_order_release);
}

/* Release from inside callbacks: on the ring reader, on the TCP server's
 * worker, and on the host thread inside the endpoint's own start and send
 * (which finish first, then release). After the release no further callback
 * arrives, and nothing leaks (the sanitizer builds check that). */
static void release_from_inside_callbacks(void) {
  atomic_store(&lives_started, 0);
  atomic_store(&lives_ended, 0);
  const qzcomm_thread_hooks lives = {count_start, count_end};
  CHECK_EQ(qzcomm_set_thread_hooks(&lives, NULL), QZCOMM_OK);
  char name[64];
  ring_name(name, sizeof name, "rel");
  /* 1. The consumer's reader releases its own endpoint in the first on_recv. */
  record* r = calloc(1, sizeof *r);
  init_record(r);
  r->release_in = RELEASE_IN_RECV;
  r->self = qzcomm_ring_consumer_create(&kAll, r);
  qzcomm_endpoint* producer = qzcomm_ring_producer_create(NULL, NULL);
  CHECK_EQ(qzcomm_start(r->self, NULL, 0, name, 16), QZCOMM_OK);
  CHECK_EQ(qzcomm_start(producer, NULL, 0, name, 16), QZCOMM_OK);
  for (int i = 0; i < 5; ++i) CHECK_EQ(qzcomm_send(producer, "blockblock", 10, 0, 0), 10);
  CHECK(wait_until(&r->released, 1));

  /* 2. The TCP server's worker releases the server in on_connect. */
  record* s = calloc(1, sizeof *s);
  init_record(s);
  s->release_in = RELEASE_IN_CONNECT;
  s->self = qzcomm_tcp_server_create(&kAll, s);
  unsigned short port = start_server(s->self, 0);
  qzcomm_endpoint* client = qzcomm_tcp_client_create(NULL, NULL);
  CHECK_EQ(qzcomm_start(client, "127.0.0.1", port, NULL, 0), QZCOMM_OK);
  CHECK(wait_until(&s->released, 1));

  /* 3. A TCP client's on_connect, on the host thread inside start. */
  record* s2 = calloc(1, sizeof *s2);
  init_record(s2);
  qzcomm_endpoint* server2 = qzcomm_tcp_server_create(&kAll, s2);
  unsigned short port2 = start_server(server2, 0);
  record* c = calloc(1, sizeof *c);
  init_record(c);
  c->release_in = RELEASE_IN_CONNECT;
  c->self = qzcomm_tcp_client_create(&kAll, c);
  CHECK_EQ(qzcomm_start(c->self, "127.0.0.1", port2, NULL, 1024), QZCOMM_OK);
  CHECK_EQ(atomic_load(&c->released), 1);
  CHECK(wait_until(&s2->connects, 1));

  /* 4. A TCP client's on_send, inside send: send still gives its count. */
  record* c2 = calloc(1, sizeof *c2);
  init_record(c2);
  c2->release_in = RELEASE_IN_SEND;
  c2->self = qzcomm_tcp_client_create(&kAll, c2);
  CHECK_EQ(qzcomm_start(c2->self, "127.0.0.1", port2, NULL, 1024), QZCOMM_OK);
  CHECK_EQ(qzcomm_send(c2->self, "abc", 3, 0, 1), 3);
  CHECK_EQ(atomic_load(&c2->released), 1);
  CHECK(wait_until(&s2->received, 3));

  qzcomm_release(client);
  qzcomm_release(producer);
  qzcomm_release(server2);
  /* No callback after a release: the released endpoints' workers end on their
   * own, and once every library thread that made a callback has ended (each
   * had started before its callbacks, all of which came before this point),
   * none can come any more, and the records may go. */
  CHECK(atomic_load(&lives_started) >= 2); /* the reader and the server's worker */
  CHECK(wait_until(&lives_ended, atomic_load(&lives_started)));
  CHECK_EQ(qzcomm_set_thread_hooks(NULL, NULL), QZCOMM_OK);
  CHECK_EQ(atomic_load(&r->recvs), 1);
  CHECK_EQ(atomic_load(&s->connects), 1);
  CHECK_EQ(atomic_load(&c->recvs), 0);
  CHECK_EQ(atomic_load(&c2->sends), 1);
  free(r);
  free(s);
  free(s2);
  free(c);
  free(c2);
}

/* on_log raised on the host thread inside qzcomm_stop, releasing its endpoint
 * each time it runs (twice within one call, too): the endpoint goes once, when
 * the outermost call returns. Inside qzcomm_release no callback comes at all:
 * from the moment of a release the library calls no listener. */
typedef struct log_releaser {
  qzcomm_endpoint* self;
  int releases;
} log_releaser;

static void QZCOMM_C_CALL release_on_log(void* user, const char* text, int level) {
  log_releaser* l = (log_releaser*)user;
  (void)text;
  (void)level;
  if (l->self == NULL || l->releases >= 2) return;
  ++l->releases;
  qzcomm_release(l->self);
  qzcomm_release(l->self); /* a second ask within the same call: still one release */
}

static void release_from_on_log_inside_stop_and_release(void) {
  qzcomm_callbacks cb = {NULL, NULL, NULL, NULL, release_on_log};
  for (int in_release = 0; in_release < 2; ++in_release) {
    log_releaser l = {NULL, 0};
    qzcomm_endpoint* server = qzcomm_tcp_server_create(&cb, &l);
    CHECK(server != NULL);
    if (server == NULL || start_server(server, 0) == 0) return;
    l.self = server; /* the server logs on this thread while it stops */
    if (in_release) {
      qzcomm_release(server);
      CHECK_EQ(l.releases, 0);
    } else {
      qzcomm_stop(server);
      CHECK(l.releases >= 1);
    }
    /* Another endpoint, likely at the freed address: no stale release of the
     * old one may reach it. */
    qzcomm_endpoint* next = qzcomm_tcp_server_create(NULL, NULL);
    CHECK(next != NULL);
    CHECK(qzcomm_send(next, "x", 1, 1, 1) < 0); /* no client: refused */
    CHECK_EQ(qzcomm_state(next), QZCOMM_STATE_IDLE);
    qzcomm_release(next);
  }
}

/* A server's callbacks with several clients: each one carries the id of the
 * client it is about. The server's per-id counts, and the order of the
 * disconnects. */
typedef struct by_id {
  atomic_int connects[10], recv_bytes[10], wrong_bytes[10], send_bytes[10], disconnects[10];
  atomic_int any_connect, any_disconnect, bad_id;
  atomic_int order[3];
} by_id;

static int id_ok(by_id* b, int client_id) {
  if (client_id >= 1 && client_id <= 9) return 1;
  atomic_fetch_add(&b->bad_id, 1);
  return 0;
}

static void QZCOMM_C_CALL id_connect(void* user, int client_id) {
  by_id* b = (by_id*)user;
  if (id_ok(b, client_id)) atomic_fetch_add(&b->connects[client_id], 1);
  atomic_fetch_add_explicit(&b->any_connect, 1, memory_order_release);
}

static void QZCOMM_C_CALL id_recv(void* user, const char* data, int len, int client_id) {
  by_id* b = (by_id*)user;
  if (!id_ok(b, client_id)) return;
  /* Client k sends only the byte 'a' + k. */
  for (int i = 0; i < len; ++i)
    if (data[i] != (char)('a' + client_id)) atomic_fetch_add(&b->wrong_bytes[client_id], 1);
  atomic_fetch_add_explicit(&b->recv_bytes[client_id], len, memory_order_release);
}

static void QZCOMM_C_CALL id_send(void* user, const char* data, int len, int client_id) {
  by_id* b = (by_id*)user;
  (void)data;
  if (id_ok(b, client_id)) atomic_fetch_add(&b->send_bytes[client_id], len);
}

static void QZCOMM_C_CALL id_disconnect(void* user, int client_id) {
  by_id* b = (by_id*)user;
  if (id_ok(b, client_id)) atomic_fetch_add(&b->disconnects[client_id], 1);
  int n = atomic_fetch_add_explicit(&b->any_disconnect, 1, memory_order_acq_rel);
  if (n < 3) atomic_store(&b->order[n], client_id);
}

static void every_server_callback_carries_its_clients_id(void) {
  static const qzcomm_callbacks kIds = {id_connect, id_recv, id_send, id_disconnect, NULL};
  by_id* b = calloc(1, sizeof *b);
  qzcomm_endpoint* server = qzcomm_tcp_server_create(&kIds, b);
  unsigned short port = start_server(server, 0);
  CHECK(port != 0);
  qzcomm_endpoint* clients[4] = {NULL, NULL, NULL, NULL};
  for (int k = 1; k <= 3; ++k) {
    clients[k] = qzcomm_tcp_client_create(NULL, NULL);
    CHECK_EQ(qzcomm_start(clients[k], "127.0.0.1", port, NULL, 0), QZCOMM_OK);
    /* One at a time, so that client k gets id k. */
    CHECK(wait_until(&b->any_connect, k));
    CHECK_EQ(atomic_load(&b->connects[k]), 1);
  }
  /* Each client sends k * 100 bytes of its own letter; the server sends k * 10
   * bytes to each. */
  char buf[400];
  for (int k = 1; k <= 3; ++k) {
    memset(buf, 'a' + k, sizeof buf);
    CHECK_EQ(qzcomm_send(clients[k], buf, k * 100, 0, 1), k * 100);
    CHECK_EQ(qzcomm_send(server, buf, k * 10, k, 1), k * 10);
  }
  for (int k = 1; k <= 3; ++k) {
    CHECK(wait_until(&b->recv_bytes[k], k * 100));
    CHECK_EQ(atomic_load(&b->recv_bytes[k]), k * 100);
    CHECK_EQ(atomic_load(&b->wrong_bytes[k]), 0);
    CHECK_EQ(atomic_load(&b->send_bytes[k]), k * 10);
  }
  /* The clients go in the order 2, 3, 1, each once the last is reported. */
  static const int kOrder[3] = {2, 3, 1};
  for (int i = 0; i < 3; ++i) {
    qzcomm_release(clients[kOrder[i]]);
    CHECK(wait_until(&b->any_disconnect, i + 1));
  }
  for (int i = 0; i < 3; ++i) CHECK_EQ(atomic_load(&b->order[i]), kOrder[i]);
  for (int k = 1; k <= 3; ++k) CHECK_EQ(atomic_load(&b->disconnects[k]), 1);
  CHECK_EQ(atomic_load(&b->bad_id), 0);
  qzcomm_release(server);
  free(b);
}

/* A release on one thread while another thread's ring send waits for room in
 * a ring that nobody reads: the release ends the send, and the handle's
 * release and the send's use of it do not race (ThreadSanitizer checks). */
typedef struct waiting_send {
  qzcomm_endpoint* producer;
  atomic_int started, returned;
  atomic_long tid; /* the sender's thread id (Linux), published by started */
  int result;
} waiting_send;

/* Waits until the sender sleeps inside its send: read from
 * /proc/self/task/TID/stat on Linux; elsewhere nothing shows it, and the wait
 * ends a while after the sender's mark instead. A release must not overlap
 * the start of another thread's call on the handle (the call could find it
 * freed): it may only end a call already inside. */
static int wait_until_sender_sleeps(waiting_send* w) {
  if (!wait_until(&w->started, 1)) return 0;
#if defined(__linux__)
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/stat", atomic_load(&w->tid));
  for (int waited = 0; waited < WAIT_MS; ++waited) {
    FILE* f = fopen(path, "r");
    char line[512] = {0};
    if (f != NULL) {
      if (fgets(line, sizeof line, f) == NULL) line[0] = 0;
      fclose(f);
    }
    const char* close_paren = strrchr(line, ')');
    if (close_paren != NULL && (close_paren[2] == 'S' || close_paren[2] == 'D')) return 1;
    sleep_ms(1);
  }
  fprintf(stderr, "the sender never slept inside its send\n");
  return 0;
#else
  sleep_ms(100);
  return 1;
#endif
}

static void send_into_full_ring(void* arg) {
  waiting_send* w = (waiting_send*)arg;
  static char data[64 * 200];
  memset(data, 'w', sizeof data);
#if defined(__linux__)
  atomic_store(&w->tid, (long)syscall(SYS_gettid));
#endif
  atomic_store(&w->started, 1);
  w->result = qzcomm_send(w->producer, data, (int)sizeof data, 0, 0);
  atomic_store_explicit(&w->returned, 1, memory_order_release);
}

static void release_ends_a_send_waiting_on_another_thread(void) {
  char name[64];
  ring_name(name, sizeof name, "relwait");
  waiting_send w;
  memset(&w, 0, sizeof w);
  w.producer = qzcomm_ring_producer_create(NULL, NULL);
  CHECK_EQ(qzcomm_start(w.producer, NULL, 0, name, 64), QZCOMM_OK);
  thread_handle sender = start_thread(send_into_full_ring, &w);
  CHECK(wait_until_sender_sleeps(&w));
  qzcomm_release(w.producer);
  CHECK(wait_until(&w.returned, 1));
  join_thread(sender);
  /* Ended by the release: never all of it written into a ring of 64 blocks. */
  CHECK(w.result != 64 * 200);
}

/* The last error line of each endpoint: the reason behind a code, without
 * its "\n", cut to the buffer given, forgotten by the next start, and kept
 * apart per endpoint. */
static void last_error_says_why(void) {
  char buf[256];
  CHECK_EQ(qzcomm_last_error(NULL, buf, (int)sizeof buf), 0);
  CHECK_EQ(buf[0], '\0');
  qzcomm_endpoint* server = qzcomm_tcp_server_create(NULL, NULL);
  qzcomm_endpoint* taken = qzcomm_tcp_server_create(NULL, NULL);
  qzcomm_endpoint* client = qzcomm_tcp_client_create(NULL, NULL);
  unsigned short port = start_server(server, 0);
  CHECK(port != 0);
  CHECK_EQ(qzcomm_last_error(server, buf, (int)sizeof buf), 0);

  CHECK_EQ(qzcomm_start(taken, NULL, port, NULL, 0), QZCOMM_ERR_BIND);
  int n = qzcomm_last_error(taken, buf, (int)sizeof buf);
  CHECK(n > 0 && n == (int)strlen(buf));
  CHECK(strstr(buf, "bind error") == buf);
  CHECK(strchr(buf, '\n') == NULL);
#if !defined(_WIN32)
  CHECK(strstr(buf, "Address already in use") != NULL);
#endif
  CHECK_EQ(qzcomm_last_error(server, buf, (int)sizeof buf), 0); /* the other endpoint's */
  /* Cut to the buffer: the whole length comes back, the copy ends in time. */
  char small[5] = "xxxx";
  CHECK_EQ(qzcomm_last_error(taken, small, (int)sizeof small), n);
  CHECK(strcmp(small, "bind") == 0);
  CHECK_EQ(qzcomm_last_error(taken, NULL, 0), n);
  /* A buffer of exactly the line's length takes all but its last character:
   * the zero is the buffer's last byte, and nothing past it is written. */
  char exact[300];
  CHECK(n + 1 < (int)sizeof exact);
  memset(exact, 'x', sizeof exact);
  CHECK_EQ(qzcomm_last_error(taken, exact, n), n);
  CHECK_EQ((int)strlen(exact), n - 1);
  CHECK_EQ(exact[n], 'x');

  qzcomm_release(server); /* the port is closed now */
  CHECK_EQ(qzcomm_start(client, "127.0.0.1", port, NULL, 1024), QZCOMM_ERR_CONNECT);
  CHECK(qzcomm_last_error(client, buf, (int)sizeof buf) > 0);
  CHECK(strstr(buf, "connect failed") == buf);
#if !defined(_WIN32)
  CHECK(strstr(buf, "Connection refused") != NULL);
#endif
  /* A start that succeeds forgets the earlier line. */
  CHECK_EQ(qzcomm_start(taken, NULL, port, NULL, 0), QZCOMM_OK);
  CHECK_EQ(qzcomm_last_error(taken, buf, (int)sizeof buf), 0);
  CHECK_EQ(buf[0], '\0');
  qzcomm_release(taken);
  qzcomm_release(client);
}

/* Only an error line is the last error: a line at LOG_INFO after it (the
 * server's line for a client it takes in) leaves it as it was. */
static void last_error_skips_info_lines(void) {
  record* r = calloc(1, sizeof *r);
  init_record(r);
  qzcomm_endpoint* server = qzcomm_tcp_server_create(&kAll, r);
  qzcomm_endpoint* client = qzcomm_tcp_client_create(NULL, NULL);
  r->self = server;
  unsigned short port = start_server(server, 0);
  CHECK(port != 0);
  CHECK_EQ(qzcomm_send(server, "x", 1, 12, 1), QZCOMM_ERR_CLIENT_ID);
  char buf[256];
  CHECK(qzcomm_last_error(server, buf, (int)sizeof buf) > 0);
  CHECK(strstr(buf, "send clientID = 12") == buf);
  CHECK_EQ(qzcomm_start(client, "127.0.0.1", port, NULL, 1024), QZCOMM_OK);
  /* on_connect comes after the server's line for the new client. */
  CHECK(wait_until(&r->connects, 1));
  CHECK(qzcomm_last_error(server, buf, (int)sizeof buf) > 0);
  CHECK(strstr(buf, "send clientID = 12") == buf);
  qzcomm_release(client);
  qzcomm_release(server);
  free(r);
}

/* Standard output is this case's own file while the library raises lines:
 * with the switch off before the first line, none of them reaches it, and
 * a later call says it comes too late. (The case runs in a process of its
 * own, as the library reads the switch once.) */
static void log_output_switch(void) {
  char path[64];
  snprintf(path, sizeof path, "qzc%dstdout.txt", process_id());
  FILE* file = fopen(path, "w+");
  CHECK(file != NULL);
  if (file == NULL) return;
  fflush(stdout);
  const int saved = dup(fileno(stdout));
  CHECK(dup2(fileno(file), fileno(stdout)) >= 0);

  CHECK_EQ(qzcomm_set_log_output(0), QZCOMM_OK);
  CHECK(getenv("QZCOMM_LOG") != NULL && strcmp(getenv("QZCOMM_LOG"), "off") == 0);
  record* r = calloc(1, sizeof *r);
  init_record(r);
  qzcomm_endpoint* server = qzcomm_tcp_server_create(NULL, NULL);
  unsigned short port = start_server(server, 0);
  qzcomm_release(server);
  qzcomm_endpoint* client = qzcomm_tcp_client_create(&kAll, r);
  CHECK_EQ(qzcomm_start(client, "127.0.0.1", port, NULL, 1024), QZCOMM_ERR_CONNECT);
  CHECK(atomic_load(&r->logs) >= 1); /* on_log gets every line */
  CHECK_EQ(qzcomm_set_log_output(1), 1);
  CHECK_EQ(qzcomm_start(client, "127.0.0.1", port, NULL, 1024), QZCOMM_ERR_CONNECT);
  qzcomm_release(client);
  printf("the case's own line\n");

  fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  char text[4096] = "";
  fseek(file, 0, SEEK_SET);
  size_t got = fread(text, 1, sizeof text - 1, file);
  text[got] = '\0';
  fclose(file);
  remove(path);
  CHECK(strstr(text, "the case's own line") != NULL); /* the file did take stdout */
  CHECK(strstr(text, "[client]") == NULL && strstr(text, "[server]") == NULL);
  if (strstr(text, "[client]") != NULL) fprintf(stderr, "standard output had:\n%s", text);
  free(r);
}

/* The thread hooks: on_thread_start once on each library thread (the TCP
 * server's and client's workers, the ring's reader) before its first
 * callback, never on the host thread whose own calls raise callbacks too;
 * on_thread_end on that same thread as it ends (which the stops and releases
 * wait for); none of either once the hooks are removed. */
enum { kMaxHookThreads = 16 };
/* Start hooks of different threads run at once (the reader's first block
 * beside the client's first echo): each takes a slot of its own with
 * `claimed`, fills it, and only then marks it `filled` (release) and counts
 * itself in `starts` (release), so an end hook and the test read only slots
 * their writers have finished. */
typedef struct hook_log {
  thread_token host;
  atomic_int claimed, starts, ends, on_host, unknown_end, nested;
  thread_token started[kMaxHookThreads];
  atomic_int filled[kMaxHookThreads];
  atomic_int ended[kMaxHookThreads];
} hook_log;

static void QZCOMM_C_CALL hook_start(void* user) {
  hook_log* h = (hook_log*)user;
  if (same_thread(this_thread(), h->host)) atomic_fetch_add(&h->on_host, 1);
  /* A hook may not change the hooks: that would wait for itself. */
  if (qzcomm_set_thread_hooks(NULL, NULL) != -1) atomic_fetch_add(&h->nested, 1);
  const int n = atomic_fetch_add(&h->claimed, 1);
  if (n < kMaxHookThreads) {
    h->started[n] = this_thread();
    atomic_store_explicit(&h->filled[n], 1, memory_order_release);
  }
  atomic_fetch_add_explicit(&h->starts, 1, memory_order_release);
}

static void QZCOMM_C_CALL hook_end(void* user) {
  hook_log* h = (hook_log*)user;
  for (int i = 0; i < kMaxHookThreads; ++i) {
    if (atomic_load_explicit(&h->filled[i], memory_order_acquire) &&
        same_thread(h->started[i], this_thread())) {
      atomic_fetch_add(&h->ended[i], 1);
      atomic_fetch_add_explicit(&h->ends, 1, memory_order_release);
      return;
    }
  }
  atomic_fetch_add(&h->unknown_end, 1);
}

static void thread_hooks_run_once_on_each_library_thread(void) {
  static hook_log h;
  memset(&h, 0, sizeof h);
  h.host = this_thread();
  const qzcomm_thread_hooks hooks = {hook_start, hook_end};
  CHECK_EQ(qzcomm_set_thread_hooks(&hooks, &h), QZCOMM_OK);

  record* s = calloc(1, sizeof *s);
  record* c = calloc(1, sizeof *c);
  record* r = calloc(1, sizeof *r);
  init_record(s);
  init_record(c);
  init_record(r);
  s->echo = 1;
  s->self = qzcomm_tcp_server_create(&kAll, s);
  c->self = qzcomm_tcp_client_create(&kAll, c);
  unsigned short port = start_server(s->self, 0);
  CHECK(port != 0);
  CHECK_EQ(qzcomm_start(c->self, "127.0.0.1", port, NULL, 4096), QZCOMM_OK);
  char name[64];
  ring_name(name, sizeof name, "hooks");
  r->self = qzcomm_ring_consumer_create(&kAll, r);
  qzcomm_endpoint* producer = qzcomm_ring_producer_create(NULL, NULL);
  CHECK_EQ(qzcomm_start(r->self, NULL, 0, name, 64), QZCOMM_OK);
  CHECK_EQ(qzcomm_start(producer, NULL, 0, name, 64), QZCOMM_OK);
  for (int round = 1; round <= 20; ++round) {
    CHECK_EQ(qzcomm_send(c->self, "ping", 4, 0, 1), 4);
    CHECK_EQ(qzcomm_send(producer, "block", 5, 0, 0), 5);
    CHECK(wait_until(&c->recvs, 1) && wait_until(&r->recvs, round));
  }
  CHECK(wait_until(&c->received, 80));
  /* Three library threads, each started once (their callbacks came many
   * times); the host's callbacks (on_connect, on_send, on_log) start none. */
  CHECK_EQ(atomic_load(&h.starts), 3);
  CHECK_EQ(atomic_load(&h.on_host), 0);
  CHECK_EQ(atomic_load(&h.nested), 0);
  CHECK(atomic_load(&c->sends) >= 1 && atomic_load(&c->on_host) >= 1);
  for (int i = 0; i < 3; ++i) CHECK(!same_thread(h.started[i], h.started[(i + 1) % 3]));
  CHECK_EQ(atomic_load(&h.ends), 0);

  qzcomm_release(c->self);
  qzcomm_release(s->self);
  qzcomm_release(r->self);
  /* Each release waited for its worker, and with it for the thread's end. */
  CHECK_EQ(atomic_load(&h.ends), 3);
  CHECK_EQ(atomic_load(&h.unknown_end), 0);
  for (int i = 0; i < 3; ++i) CHECK_EQ(atomic_load(&h.ended[i]), 1);

  /* A reader started under the hooks, which are then removed: its end calls
   * nothing. */
  init_record(r);
  r->self = qzcomm_ring_consumer_create(&kAll, r);
  CHECK_EQ(qzcomm_start(r->self, NULL, 0, name, 64), QZCOMM_OK);
  CHECK_EQ(qzcomm_send(producer, "again", 5, 0, 0), 5);
  CHECK(wait_until(&r->recvs, 1));
  CHECK_EQ(atomic_load(&h.starts), 4);
  CHECK_EQ(qzcomm_set_thread_hooks(NULL, NULL), QZCOMM_OK);
  qzcomm_release(r->self);
  qzcomm_release(producer);
  CHECK_EQ(atomic_load(&h.ends), 3);
  CHECK_EQ(atomic_load(&h.starts), 4);
  free(s);
  free(c);
  free(r);
}

/* Set by a case that cannot run in this build; the program then exits 77,
 * which ctest reports as skipped. */
static int skipped = 0;

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>

/* Runs fn on a thread of its own and waits for it at most WAIT_MS: 1 when it
 * returned (its result in *rc), 0 when it still runs (it is left running:
 * the case has failed and the process ends soon). */
typedef struct bounded_call {
  int (*fn)(void);
  int rc;
  atomic_int done;
} bounded_call;
static void* bounded_entry(void* p) {
  bounded_call* b = (bounded_call*)p;
  b->rc = b->fn();
  atomic_store_explicit(&b->done, 1, memory_order_release);
  return NULL;
}
static int call_within_wait(int (*fn)(void), int* rc) {
  static bounded_call b;
  b.fn = fn;
  b.rc = 0;
  atomic_store(&b.done, 0);
  pthread_t t;
  if (pthread_create(&t, NULL, bounded_entry, &b) != 0) return 0;
  if (!wait_until(&b.done, 1)) return 0;
  pthread_join(t, NULL);
  *rc = b.rc;
  return 1;
}
static int remove_hooks(void) { return qzcomm_set_thread_hooks(NULL, NULL); }

/* A hook that ends its thread (pthread_exit, as an interpreter ends a thread
 * that comes back to it while it shuts down): the unwind goes through the
 * library, and the hook's call is no longer counted as running, so a later
 * change of the hooks returns. */
static atomic_int exit_starts;
static void QZCOMM_C_CALL hook_start_exits(void* user) {
  (void)user;
  if (atomic_fetch_add(&exit_starts, 1) == 0) pthread_exit(NULL);
}

static void thread_hook_ending_its_thread_leaves_the_hooks_free(void) {
  atomic_store(&exit_starts, 0);
  const qzcomm_thread_hooks hooks = {hook_start_exits, NULL};
  CHECK_EQ(qzcomm_set_thread_hooks(&hooks, NULL), QZCOMM_OK);
  char name[64];
  ring_name(name, sizeof name, "hookexit");
  record* r = calloc(1, sizeof *r);
  init_record(r);
  r->self = qzcomm_ring_consumer_create(&kAll, r);
  qzcomm_endpoint* producer = qzcomm_ring_producer_create(NULL, NULL);
  CHECK_EQ(qzcomm_start(r->self, NULL, 0, name, 64), QZCOMM_OK);
  CHECK_EQ(qzcomm_start(producer, NULL, 0, name, 64), QZCOMM_OK);
  CHECK_EQ(qzcomm_send(producer, "x", 1, 0, 0), 1);
  /* The reader's first callback ran the hook, which ended the reader. */
  CHECK(wait_until(&exit_starts, 1));
  qzcomm_release(r->self);
  qzcomm_release(producer);
  int rc = -1;
  CHECK(call_within_wait(remove_hooks, &rc));
  CHECK_EQ(rc, QZCOMM_OK);
  CHECK_EQ(atomic_load(&r->recvs), 0);
  free(r);
}

/* A fork while a library thread is inside its on_thread_start: the child has
 * no such thread, so none of its hook calls is running there; the child's
 * release of the endpoints it inherited and its removal of the hooks (what
 * an interpreter's exit does) return, and the parent's reader goes on. */
static atomic_int fork_hook_in, fork_hook_go;
static void QZCOMM_C_CALL hook_start_waits(void* user) {
  (void)user;
  atomic_fetch_add(&fork_hook_in, 1);
  wait_until(&fork_hook_go, 1);
}
static qzcomm_endpoint* fork_consumer;
static qzcomm_endpoint* fork_producer;
static int child_lets_go(void) {
  qzcomm_release(fork_consumer);
  qzcomm_release(fork_producer);
  return qzcomm_set_thread_hooks(NULL, NULL);
}

/* Whether the child ends, within the bound, with status 0 (one that does not
 * is killed). */
static int child_ended_well(pid_t child) {
  int status = -1;
  int ended = 0;
  for (int waited = 0; waited < WAIT_MS && !ended; ++waited) {
    ended = waitpid(child, &status, WNOHANG) == child;
    if (!ended) sleep_ms(1);
  }
  if (!ended) {
    fprintf(stderr, "the child did not end\n");
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void fork_inside_a_thread_hook_leaves_the_child_free(void) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  /* A sanitizer's allocator hangs the children of a threaded fork. */
  skipped = 1;
  return;
#endif
  atomic_store(&fork_hook_in, 0);
  atomic_store(&fork_hook_go, 0);
  const qzcomm_thread_hooks hooks = {hook_start_waits, NULL};
  CHECK_EQ(qzcomm_set_thread_hooks(&hooks, NULL), QZCOMM_OK);
  char name[64];
  ring_name(name, sizeof name, "forkhook");
  record* r = calloc(1, sizeof *r);
  init_record(r);
  r->self = fork_consumer = qzcomm_ring_consumer_create(&kAll, r);
  fork_producer = qzcomm_ring_producer_create(NULL, NULL);
  CHECK_EQ(qzcomm_start(r->self, NULL, 0, name, 64), QZCOMM_OK);
  CHECK_EQ(qzcomm_start(fork_producer, NULL, 0, name, 64), QZCOMM_OK);
  CHECK_EQ(qzcomm_send(fork_producer, "first", 5, 0, 0), 5);
  CHECK(wait_until(&fork_hook_in, 1));
  pid_t child = fork();
  CHECK(child >= 0);
  if (child == 0) {
    int rc = -1;
    _exit(call_within_wait(child_lets_go, &rc) && rc == QZCOMM_OK ? 0 : 3);
  }
  atomic_store(&fork_hook_go, 1);
  CHECK(child_ended_well(child));
  CHECK_EQ(qzcomm_send(fork_producer, "next", 4, 0, 0), 4);
  CHECK(wait_until(&r->received, 9));
  CHECK(memcmp(r->bytes, "firstnext", 9) == 0);
  qzcomm_release(r->self);
  qzcomm_release(fork_producer);
  CHECK_EQ(qzcomm_set_thread_hooks(NULL, NULL), QZCOMM_OK);
  free(r);
}

/* A fork made by a hook itself, the reader's on_thread_end as the parent
 * stops its consumer: the child's one thread is inside that hook, and its
 * return leaves no hook call running there, so a change of the hooks in the
 * child returns once that thread has ended (a thread the hook starts in the
 * child waits for its end). */
static atomic_int end_forked, end_child;
static atomic_long end_tid;
static void* child_after_the_hook(void* arg) {
  (void)arg;
  int rc = -1;
  int gone = 0;
#if defined(__linux__)
  /* That thread is the child's first: once ended it stays a zombie. */
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%ld/stat", atomic_load(&end_tid));
  for (int waited = 0; waited < WAIT_MS && !gone; ++waited) {
    FILE* f = fopen(path, "r");
    const int there = f != NULL;
    char line[512] = {0};
    if (there) {
      if (fgets(line, sizeof line, f) == NULL) line[0] = 0;
      fclose(f);
    }
    const char* close_paren = strrchr(line, ')');
    gone = !there || (close_paren != NULL && (close_paren[2] == 'Z' || close_paren[2] == 'X'));
    if (!gone) sleep_ms(1);
  }
#endif
  _exit(gone && call_within_wait(remove_hooks, &rc) && rc == QZCOMM_OK ? 0 : 3);
}
static void QZCOMM_C_CALL hook_end_forks(void* user) {
  (void)user;
  if (atomic_exchange(&end_forked, 1) != 0) return;
  const pid_t child = fork();
  if (child != 0) {
    atomic_store(&end_child, child);
    return;
  }
#if defined(__linux__)
  atomic_store(&end_tid, (long)syscall(SYS_gettid));
#endif
  pthread_t t;
  if (pthread_create(&t, NULL, child_after_the_hook, NULL) != 0) _exit(4);
}

static void fork_made_by_a_thread_hook_leaves_the_child_free(void) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || !defined(__linux__)
  /* A sanitizer's allocator hangs the children of a threaded fork; the
   * child sees its thread's end in /proc. */
  skipped = 1;
  return;
#endif
  atomic_store(&end_forked, 0);
  atomic_store(&end_child, 0);
  const qzcomm_thread_hooks hooks = {NULL, hook_end_forks};
  CHECK_EQ(qzcomm_set_thread_hooks(&hooks, NULL), QZCOMM_OK);
  char name[64];
  ring_name(name, sizeof name, "forkbyhook");
  record* r = calloc(1, sizeof *r);
  init_record(r);
  r->self = qzcomm_ring_consumer_create(&kAll, r);
  qzcomm_endpoint* producer = qzcomm_ring_producer_create(NULL, NULL);
  CHECK_EQ(qzcomm_start(r->self, NULL, 0, name, 64), QZCOMM_OK);
  CHECK_EQ(qzcomm_start(producer, NULL, 0, name, 64), QZCOMM_OK);
  CHECK_EQ(qzcomm_send(producer, "x", 1, 0, 0), 1);
  CHECK(wait_until(&r->received, 1));
  /* The reader ends: its on_thread_end forks. */
  qzcomm_stop(r->self);
  CHECK(wait_until(&end_child, 1));
  const pid_t child = (pid_t)atomic_load(&end_child);
  if (child > 0) CHECK(child_ended_well(child));
  qzcomm_release(r->self);
  qzcomm_release(producer);
  int rc = -1;
  CHECK(call_within_wait(remove_hooks, &rc));
  CHECK_EQ(rc, QZCOMM_OK);
  free(r);
}
#else
static void thread_hook_ending_its_thread_leaves_the_hooks_free(void) { skipped = 1; }
static void fork_inside_a_thread_hook_leaves_the_child_free(void) { skipped = 1; }
static void fork_made_by_a_thread_hook_leaves_the_child_free(void) { skipped = 1; }
#endif

typedef struct test_case {
  const char* name;
  void (*run)(void);
} test_case;

static const test_case kCases[] = {
    {"NullHandlesAndBadArguments", null_handles_and_bad_arguments},
    {"FailedConnectReportsItsCode", failed_connect_reports_its_code},
    {"TcpEchoWithCallbacksOnBothThreads", tcp_echo_with_callbacks_on_both_threads},
    {"TcpClientWithoutWorkerReadsWithRecv", tcp_client_without_worker_reads_with_recv},
    {"RingBlocksArriveInOrderOnTheReader", ring_blocks_arrive_in_order_on_the_reader},
    {"RingLoanFillsBlocksInPlace", ring_loan_fills_blocks_in_place},
    {"ReleaseFromInsideCallbacks", release_from_inside_callbacks},
    {"ReleaseFromOnLogInsideStopAndRelease", release_from_on_log_inside_stop_and_release},
    {"EveryServerCallbackCarriesItsClientsId", every_server_callback_carries_its_clients_id},
    {"ReleaseEndsASendWaitingOnAnotherThread", release_ends_a_send_waiting_on_another_thread},
    {"LastErrorSaysWhy", last_error_says_why},
    {"LastErrorSkipsInfoLines", last_error_skips_info_lines},
    {"LogOutputSwitch", log_output_switch},
    {"ThreadHooksRunOnceOnEachLibraryThread", thread_hooks_run_once_on_each_library_thread},
    {"ThreadHookEndingItsThreadLeavesTheHooksFree",
     thread_hook_ending_its_thread_leaves_the_hooks_free},
    {"ForkInsideAThreadHookLeavesTheChildFree", fork_inside_a_thread_hook_leaves_the_child_free},
    {"ForkMadeByAThreadHookLeavesTheChildFree", fork_made_by_a_thread_hook_leaves_the_child_free},
};

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IONBF, 0);
  if (argc < 2) {
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) printf("%s\n", kCases[i].name);
    return 0;
  }
  for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    if (strcmp(argv[1], kCases[i].name) == 0) {
      kCases[i].run();
      if (skipped && failures == 0) {
        printf("%s: skipped in this build\n", kCases[i].name);
        return 77;
      }
      printf("%s: %s\n", kCases[i].name, failures == 0 ? "passed" : "FAILED");
      return failures == 0 ? 0 : 1;
    }
  }
  fprintf(stderr, "unknown case %s\n", argv[1]);
  return 2;
}
