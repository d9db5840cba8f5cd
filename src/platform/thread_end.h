// A thread's end for the C interface's thread hooks: like the fork handlers,
// a call of the seam that the C interface (a library of its own) makes, in a
// header of its own that brings in nothing of the OS.
//
//   PlatSetThreadEnd(end, value): has `end(value)` run on this thread as it
//     ends, once, unless a later call on the thread replaces the value (a
//     null value: nothing runs). Every call in the process passes the same
//     `end`. True when it is set. `end` runs before a join of the thread
//     returns, and gets what it needs to know in `value`: the Windows
//     build's emulated thread-local storage frees a thread's variables
//     before it runs their destructors, so a thread_local with a destructor
//     cannot stand in for this there. On Linux a thread_local's destructor,
//     which runs before the pthread keys' destructors (a host's own state kept
//     in a key, such as an interpreter's thread state, is still there); on
//     Windows a fiber-local storage slot's callback (the system's own slot,
//     apart from the emulated storage), which runs before the modules are
//     told of the thread's end (so the emulated variables are still there);
//     its caller treats it as run under the loader lock. The slot is never freed, and the module
//     that makes it stays loaded from then on, so no thread's end calls into an unloaded one.
#ifndef QZCOMM_PLATFORM_THREAD_END_H
#define QZCOMM_PLATFORM_THREAD_END_H

bool PlatSetThreadEnd(void (*end)(void* value), void* value);

#endif // QZCOMM_PLATFORM_THREAD_END_H
