/* A C host of the installed library: a TCP server and client exchange bytes,
 * then a ring carries blocks from a producer to a consumer, all in this one
 * process. Prints "c host ok VERSION" when both links worked.
 *
 *   c_host VERSION PORT RINGNAME
 */
#include <qzcomm_c.h>

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <windows.h>
/* Drives the C interface end to end and judges it by what the callbacks count. The server callback
   sends each TCP chunk back, the client callback adds up the echoed bytes, and the ring callback
   counts intact blocks. On each link main starts the receiving side first, sends, then polls an
   atomic counter through wait_for, so callbacks may run on another thread meanwhile. A wrong
   version or a failed TCP start ends the run at once; the other results are kept in tcp_ok and
   ring_ok and judged together after the releases. */
static void pause_ms(void) { Sleep(1); }
#else
#include <sched.h>
static void pause_ms(void) { sched_yield(); }
#endif

static atomic_int echoed, blocks;
static qzcomm_endpoint* server; /* set before it starts */

static void QZCOMM_C_CALL server_recv(void* user, const char* data, int len, int id) {
  (void)user;
  qzcomm_send(server, data, len, id, 1);
}
static void QZCOMM_C_CALL client_recv(void* user, const char* data, int len, int id) {
  (void)user;
  (void)data;
  (void)id;
  /* Adds lengths instead of counting calls, because TCP may split the echo: chunks of 7 and 5
     bytes still reach the 12 that main waits for. */
  atomic_fetch_add(&echoed, len);
}
static void QZCOMM_C_CALL ring_recv(void* user, const char* data, int len, int id) {
  (void)user;
  (void)id;
  /* The length is tested first, so memcmp never reads past a shorter block. */
  if (len == 5 && memcmp(data, "block", 5) == 0) atomic_fetch_add(&blocks, 1);
}

static int wait_for(atomic_int* v, int n) {
  /* Bounded by the number of polls, not by a clock; 0 means that the count was never reached. */
  for (long i = 0; i < 20000000L; ++i) {
    if (atomic_load(v) >= n) return 1;
    pause_ms();
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  if (strcmp(qzcomm_version(), argv[1]) != 0) {
    printf("version %s, expected %s\n", qzcomm_version(), argv[1]);
    return 1;
  }
  unsigned short port = (unsigned short)atoi(argv[2]);
  qzcomm_callbacks scb = {0}, ccb = {0}, rcb = {0};
  scb.on_recv = server_recv;
  ccb.on_recv = client_recv;
  rcb.on_recv = ring_recv;
  server = qzcomm_tcp_server_create(&scb, NULL);
  qzcomm_endpoint* client = qzcomm_tcp_client_create(&ccb, NULL);
  int rc = qzcomm_start(server, NULL, port, NULL, 0);
  if (rc != QZCOMM_OK) {
    printf("server start: %d\n", rc);
    return 1;
  }
  rc = qzcomm_start(client, "127.0.0.1", port, NULL, 4096);
  if (rc != QZCOMM_OK) {
    printf("client start: %d\n", rc);
    return 1;
  }
  int sent = qzcomm_send(client, "hello from C", 12, 0, 1);
  /* A short or failed send skips the wait and fails at once. */
  int tcp_ok = sent == 12 && wait_for(&echoed, 12);
  qzcomm_release(client);
  qzcomm_release(server);

  qzcomm_endpoint* consumer = qzcomm_ring_consumer_create(&rcb, NULL);
  qzcomm_endpoint* producer = qzcomm_ring_producer_create(NULL, NULL);
  int ring_ok = qzcomm_start(consumer, NULL, 0, argv[3], 256) == QZCOMM_OK &&
                qzcomm_start(producer, NULL, 0, argv[3], 256) == QZCOMM_OK;
  /* ring_ok is also the loop condition, so the first refused block ends the sending and the wait
     below is skipped. */
  for (int i = 0; ring_ok && i < 100; ++i) ring_ok = qzcomm_send(producer, "block", 5, 0, 0) == 5;
  ring_ok = ring_ok && wait_for(&blocks, 100);
  qzcomm_stop(producer);
  qzcomm_release(producer);
  qzcomm_release(consumer);
  if (!tcp_ok || !ring_ok) {
    printf("c host failed: tcp %d ring %d\n", tcp_ok, ring_ok);
    return 1;
  }
  printf("c host ok %s\n", qzcomm_version());
  return 0;
}
