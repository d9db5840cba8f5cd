// The fork handlers: the one call of the seam that the C interface (a library
// of its own, outside the core) makes too, so it has a header of its own that
// brings in nothing of the OS.
//
//   PlatAtFork(prepare, parent, child): has `prepare` run just before the
//     process forks (on the forking thread), `parent` in the parent and
//     `child` in the child just after, before fork returns; TRUE when they
//     are registered. A child made by fork runs only the forking thread, so
//     `child` sees every other thread's state as the fork left it: it only
//     resets state and gives back locks that `prepare` took, and calls
//     nothing that may wait for another thread. Called once, as the library
//     is loaded (before any thread of the host calls in). On Windows, which
//     has no fork, nothing is registered and the answer is TRUE.
#ifndef QZCOMM_PLATFORM_FORK_H
#define QZCOMM_PLATFORM_FORK_H

bool PlatAtFork(void (*prepare)(), void (*parent)(), void (*child)());

#endif // QZCOMM_PLATFORM_FORK_H
