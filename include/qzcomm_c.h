/* LibQZComm C interface.
 *
 * A flat C view of the endpoints of qzcomm.h, for hosts that cannot use its
 * C++ interface: C programs, other compilers and other languages (the Python
 * package qzcomm loads this library through ctypes). It lives in a library of
 * its own (libqzcomm_c.so, qzcomm_c.dll) that sits on the three exports of the
 * core library; the core is unchanged by it.
 *
 * An endpoint is an opaque qzcomm_endpoint handle. One of the four create
 * functions makes it, qzcomm_start starts it, qzcomm_send (and, on a TCP client
 * without a receive worker, qzcomm_recv) moves bytes, qzcomm_stop stops it and
 * qzcomm_release ends it. The operations take the same arguments and give the
 * same results and codes as the operations of IQZComm in qzcomm.h, which
 * describes each of them in full.
 *
 * Events reach the host as calls of the functions in a qzcomm_callbacks
 * struct, each with the host's user pointer. Any of them may be null.
 *
 *   callback       TCP client                TCP server             ring producer  ring consumer
 *   on_connect     host thread, inside       worker: client         -              -
 *                  qzcomm_start (id 0)       accepted (id 1 to 9)
 *   on_recv        worker: bytes arrived     worker: bytes from     -              reader: one
 *                  (id 0)                    client id                             block (id 0)
 *   on_send        host thread, inside       host thread, inside    -              -
 *                  qzcomm_send (id 0)        qzcomm_send
 *   on_disconnect  -                         worker: a read found   -              -
 *                                            the client closed
 *   on_log         the thread that raised the message, on every kind
 *
 * Threads. Each endpoint has at most one worker thread of its own (the TCP
 * client's receive loop, the TCP server's service loop, the ring consumer's
 * reader). Calls on the host thread and on the worker may overlap, so the
 * callbacks guard what they share. The host serialises its own calls on one
 * endpoint.
 *
 * Inside a callback a host may copy the data (pointers are valid only during
 * the call; a ring block may be overwritten as soon as the call returns) and
 * call any function of any endpoint. qzcomm_stop and qzcomm_release of the
 * endpoint whose worker made the call do not wait for that worker then: it
 * ends as soon as the call returns, and after qzcomm_release the callback must
 * not use the handle again (qzcomm_release there still waits for the
 * endpoint's callbacks in progress on other threads). qzcomm_release of the endpoint from a
 * callback raised on the host thread inside one of its own calls (on_connect inside qzcomm_start,
 * on_send inside qzcomm_send, on_log inside any call) takes effect at once, as from any other
 * thread: it waits for the endpoint's callbacks in progress on other threads and no callback begins
 * after it; the call the callback came from returns normally and the handle stays valid until then.
 * A TCP endpoint refuses qzcomm_start from its own worker. A callback should not block: the worker
 * serves nothing else meanwhile (a ring consumer's own qzcomm_send into its full ring does not
 * wait there: it returns what it wrote, or QZCOMM_ERR_RING_STOPPED). Callbacks are C functions: a
 * C++ host must not let an exception leave one (this library catches it, drops it and says so on
 * standard error, but cannot undo what the callback left half-done).
 *
 * Nothing but C types crosses this interface, and nothing throws out of it:
 * every function catches what the library below can throw (memory or threads
 * running out) and returns the failure as a result code (or a null handle).
 *
 * Every message the library raises goes to standard output, prefixed
 * "[client] " or "[server] ", and to on_log without the prefix. A host that
 * keeps its standard output for its own data turns the first of these off
 * with qzcomm_set_log_output (or QZCOMM_LOG=off in its environment); on_log
 * and qzcomm_last_error get every message either way.
 */
#ifndef QZCOMM_C_H
#define QZCOMM_C_H

#define QZCOMM_C_VERSION_MAJOR 0
#define QZCOMM_C_VERSION_MINOR 1
#define QZCOMM_C_VERSION_PATCH 0

#if defined(_WIN32)
#define QZCOMM_C_CALL __cdecl
#if defined(QZCOMM_C_BUILDING)
#define QZCOMM_C_API __declspec(dllexport)
#else
#define QZCOMM_C_API __declspec(dllimport)
#endif
#else
#define QZCOMM_C_CALL
#define QZCOMM_C_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: the values of the ERR_ codes of qzcomm.h. qzcomm_start gives 0
 * or a positive code, qzcomm_send a byte count or a negative code. */
#define QZCOMM_OK 0
#define QZCOMM_ERR_SOCKET 3
#define QZCOMM_ERR_SETSOCKOPT 4
#define QZCOMM_ERR_BIND 5
#define QZCOMM_ERR_LISTEN 7
#define QZCOMM_ERR_CONNECT 12
#define QZCOMM_ERR_SHAREMEM 16
#define QZCOMM_ERR_RING_PARAM (-1)
#define QZCOMM_ERR_RING_LOANED (-2)
#define QZCOMM_ERR_RING_NO_LOAN (-3)
#define QZCOMM_ERR_RING_LENGTH (-4)
#define QZCOMM_ERR_RING_STOPPED (-5)
#define QZCOMM_ERR_SEND_PARAM (-1001)
#define QZCOMM_ERR_CLIENT_CLOSED (-1002)
#define QZCOMM_ERR_CLIENT_ID (-1003)
#define QZCOMM_ERR_SEND_FAILED (-1004)

/* States returned by qzcomm_state: the STATE_ values of qzcomm.h. */
#define QZCOMM_STATE_IDLE 0
#define QZCOMM_STATE_STARTING 1
#define QZCOMM_STATE_STARTED 2
#define QZCOMM_STATE_STOPPED 4

/* Levels passed to on_log: the LOG_ values of qzcomm.h. */
#define QZCOMM_LOG_INFO 1
#define QZCOMM_LOG_ERROR 3

typedef struct qzcomm_endpoint qzcomm_endpoint;

/* The events of an endpoint; see the table above for which kind raises which,
 * on which thread. client_id is 0 where the kind has no clients. data and text
 * are valid during the call only; text ends with its own "\n". */
typedef struct qzcomm_callbacks {
  void(QZCOMM_C_CALL* on_connect)(void* user, int client_id);
  void(QZCOMM_C_CALL* on_recv)(void* user, const char* data, int len, int client_id);
  void(QZCOMM_C_CALL* on_send)(void* user, const char* data, int len, int client_id);
  void(QZCOMM_C_CALL* on_disconnect)(void* user, int client_id);
  void(QZCOMM_C_CALL* on_log)(void* user, const char* text, int level);
} qzcomm_callbacks;

/* The four kinds of endpoint. callbacks may be null (messages then reach
 * standard output only); the struct is copied, so it need not outlive the
 * call. user is passed to every callback untouched and must stay valid until
 * qzcomm_release has returned. Each returns a new endpoint, or null when no
 * memory was left. */
QZCOMM_C_API qzcomm_endpoint* QZCOMM_C_CALL
qzcomm_tcp_client_create(const qzcomm_callbacks* callbacks, void* user);
QZCOMM_C_API qzcomm_endpoint* QZCOMM_C_CALL
qzcomm_tcp_server_create(const qzcomm_callbacks* callbacks, void* user);
/* The ring's producer (qzcomm_send) and its consumer (on_recv). A consumer
 * without an on_recv callback still starts its reader, which takes the blocks
 * and drops them. */
QZCOMM_C_API qzcomm_endpoint* QZCOMM_C_CALL
qzcomm_ring_producer_create(const qzcomm_callbacks* callbacks, void* user);
QZCOMM_C_API qzcomm_endpoint* QZCOMM_C_CALL
qzcomm_ring_consumer_create(const qzcomm_callbacks* callbacks, void* user);

/* IQZComm::Start. address: TCP client only (dotted IPv4); port: TCP only;
 * name: ring only; packet_size as in qzcomm.h. Returns QZCOMM_OK or a positive
 * code; a null endpoint gives QZCOMM_ERR_SOCKET. */
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_start(qzcomm_endpoint* endpoint, const char* address,
                                            unsigned short port, const char* name, int packet_size);
/* IQZComm::Send: the bytes sent (which may be fewer than len on TCP) or a
 * negative code. A null endpoint gives QZCOMM_ERR_SEND_PARAM. */
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_send(qzcomm_endpoint* endpoint, const char* data, int len,
                                           int client_id, int sync);
/* IQZComm::Recv: TCP client without a worker only; other endpoints and a null
 * endpoint give 0. */
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_recv(qzcomm_endpoint* endpoint, char* buf, int len,
                                           int client_id, int sync);
/* IQZComm::Disconnect, Stop and Clear; a null endpoint is ignored. */
QZCOMM_C_API void QZCOMM_C_CALL qzcomm_disconnect(qzcomm_endpoint* endpoint, int client_id);
QZCOMM_C_API void QZCOMM_C_CALL qzcomm_stop(qzcomm_endpoint* endpoint);
QZCOMM_C_API void QZCOMM_C_CALL qzcomm_clear(qzcomm_endpoint* endpoint);
/* IQZComm::IsConnected, GetState and GetConnectCount; a null endpoint gives 0
 * (QZCOMM_STATE_IDLE). */
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_is_connected(qzcomm_endpoint* endpoint, int client_id);
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_state(qzcomm_endpoint* endpoint);
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_connect_count(qzcomm_endpoint* endpoint);
/* The ring's zero-copy producer (IQZCommRing in qzcomm.h, which describes it
 * in full): qzcomm_ring_loan waits, as qzcomm_send does, for room for one
 * block and sets *block to its payload, which the host fills in place; it
 * returns the block's capacity (the ring's block size) or a negative code.
 * qzcomm_ring_publish publishes the first len bytes of it as one block and
 * returns len; qzcomm_ring_cancel gives it back unpublished (QZCOMM_OK). One
 * block is loaned at a time, and qzcomm_send is refused while it is out. The
 * loan ends with publish, cancel or qzcomm_stop (also on another thread: the
 * block then stays mapped until publish or cancel, and what is still
 * written into it is never published) and with qzcomm_start and
 * qzcomm_release; a loan so ended stays out until publish
 * (QZCOMM_ERR_RING_STOPPED) or cancel (QZCOMM_ERR_RING_NO_LOAN) gives it
 * back, and qzcomm_ring_loan is refused until then (qzcomm_send is not,
 * once a start has set the ended block apart); qzcomm_clear leaves it out,
 * and the block published after it is the first one after the reset.
 * Misuse gets a code and a log line: QZCOMM_ERR_RING_LOANED (a loan is out
 * already, an ended one too, or for a loan a send in progress on another
 * thread), QZCOMM_ERR_RING_NO_LOAN (none is, or for cancel it ended),
 * QZCOMM_ERR_RING_LENGTH (len outside 1..capacity; the loan stays out),
 * QZCOMM_ERR_RING_PARAM (no ring, a null block, or a consumer endpoint: only
 * the producer loans); QZCOMM_ERR_RING_STOPPED when a stop, start or release
 * ended the wait, or for publish the loan. On the
 * ring's endpoints only (both kinds); others and a null endpoint give
 * QZCOMM_ERR_RING_PARAM. */
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_ring_loan(qzcomm_endpoint* endpoint, char** block);
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_ring_publish(qzcomm_endpoint* endpoint, int len);
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_ring_cancel(qzcomm_endpoint* endpoint);
/* Stops and destroys an endpoint (QZComm_Release); null is ignored. No
 * callback of it runs once this has returned, except the one this was called
 * from. A call on the endpoint already running on another thread (a send
 * waiting on a full ring, qzcomm_last_error, qzcomm_state) ends normally or
 * with its kind's failure result: the handle is freed once the last such call
 * has returned. No call may begin once qzcomm_release has returned. */
QZCOMM_C_API void QZCOMM_C_CALL qzcomm_release(qzcomm_endpoint* endpoint);

/* The endpoint's last error message (one raised with QZCOMM_LOG_ERROR, on any
 * of its threads), such as "bind error ret=-1 err=Address already in use",
 * without its "\n": it says why the call that failed did, where the result
 * code only says what failed. qzcomm_start forgets the earlier one as it
 * begins. Copies at most len - 1 bytes of it and a terminating zero into buf
 * (nothing when buf is null or len < 1) and returns its whole length, so a
 * result of len or more means the copy was cut short; 0 when the endpoint
 * has raised none since its last start, is null, or has been released. */
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_last_error(qzcomm_endpoint* endpoint, char* buf, int len);

/* Whether the library writes its messages to standard output (on non-zero,
 * the default) or not (on 0), for the whole process and the programs it
 * starts afterwards: sets the environment variable QZCOMM_LOG to "on" or
 * "off", which the library reads once, at its first message. Call it before
 * the first endpoint starts, on one thread, while no other thread reads or
 * changes the environment. on_log gets every message either way. Returns
 * QZCOMM_OK; 1 when an endpoint of this interface has raised a message
 * already, so the library keeps what it read then (the variable is set all
 * the same); -1 when the environment could not be changed. */
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_set_log_output(int on);

/* Hooks for a host that keeps state per thread, such as an interpreter that
 * gives every thread calling into it a thread state of its own, which is
 * costly to make for each callback. on_thread_start runs on a thread of the
 * library (an endpoint's worker or reader: not a host thread, whose callbacks
 * run inside the host's own calls) before the first callback that thread
 * makes, once for the thread; on_thread_end runs on that thread as it ends,
 * once, when its on_thread_start ran under the hooks still set. Either may be
 * null. A hook must not call qzcomm_set_thread_hooks. On Windows a thread's
 * end runs under the system's loader lock: on_thread_end there must not wait
 * for another thread that may be loading a library or starting or ending a
 * thread.
 *
 * Sets the hooks for the whole process, with a user pointer passed to both;
 * null hooks remove them. Waits for calls of the hooks in progress on other
 * threads to return: once it has returned, no call of the earlier hooks
 * begins, and a thread whose on_thread_start they ran ends without an
 * on_thread_end. (A host that goes away, such as an interpreter at its exit,
 * removes its hooks first.) Threads running already when the hooks are set
 * get on_thread_start before their next callback. A hook that ends its
 * thread (pthread_exit) is no longer waited for once the thread is gone; a
 * hook call in progress on another thread when the process forks is none of
 * the child's (the child has no such thread). Returns QZCOMM_OK; -1 when
 * called from inside a hook. */
typedef struct qzcomm_thread_hooks {
  void(QZCOMM_C_CALL* on_thread_start)(void* user);
  void(QZCOMM_C_CALL* on_thread_end)(void* user);
} qzcomm_thread_hooks;
QZCOMM_C_API int QZCOMM_C_CALL qzcomm_set_thread_hooks(const qzcomm_thread_hooks* hooks,
                                                       void* user);

/* The version of the library below, such as "0.1.0". */
QZCOMM_C_API const char* QZCOMM_C_CALL qzcomm_version(void);

#ifdef __cplusplus
}
#endif

#endif /* QZCOMM_C_H */
