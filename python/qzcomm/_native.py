"""Loading libqzcomm_c and declaring its functions for ctypes."""

import ctypes
import ctypes.util
import os
import sys

# The callback types of qzcomm_c.h. CFUNCTYPE is the C calling convention
# (__cdecl on Windows), which the header states for every callback.
ON_CONNECT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int)
ON_DATA = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int)
ON_DISCONNECT = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int)
ON_LOG = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int)


class Callbacks(ctypes.Structure):
    """struct qzcomm_callbacks."""

    _fields_ = [
        ("on_connect", ON_CONNECT),
        ("on_recv", ON_DATA),
        ("on_send", ON_DATA),
        ("on_disconnect", ON_DISCONNECT),
        ("on_log", ON_LOG),
    ]


ON_THREAD = ctypes.CFUNCTYPE(None, ctypes.c_void_p)


class ThreadHooks(ctypes.Structure):
    """struct qzcomm_thread_hooks."""

    _fields_ = [("on_thread_start", ON_THREAD), ("on_thread_end", ON_THREAD)]


if sys.platform == "win32":
    _FILE_NAMES = ["qzcomm_c.dll"]
    _SYSTEM_NAMES = ["qzcomm_c.dll"]
elif sys.platform == "darwin":
    _FILE_NAMES = ["libqzcomm_c.dylib", "libqzcomm_c.0.dylib"]
    _SYSTEM_NAMES = ["libqzcomm_c.0.dylib", "libqzcomm_c.dylib"]
else:
    _FILE_NAMES = ["libqzcomm_c.so", "libqzcomm_c.so.0"]
    _SYSTEM_NAMES = ["libqzcomm_c.so.0", "libqzcomm_c.so"]


class LibraryNotFound(OSError):
    """The C library could not be loaded from any of the places tried."""


def _candidates():
    """Where to look, in order: the QZCOMM_LIBRARY path alone when it is set,
    else beside this package, else the system's library search path."""
    env = os.environ.get("QZCOMM_LIBRARY")
    if env:
        yield env, "QZCOMM_LIBRARY"
        return
    here = os.path.dirname(os.path.abspath(__file__))
    for name in _FILE_NAMES:
        yield os.path.join(here, name), "beside the package"
    found = ctypes.util.find_library("qzcomm_c")
    names = ([found] if found else []) + _SYSTEM_NAMES
    for name in dict.fromkeys(names):
        yield name, "system search path"


def _declare(lib):
    p, i, v = ctypes.c_void_p, ctypes.c_int, None
    cb = ctypes.POINTER(Callbacks)
    table = {
        "qzcomm_tcp_client_create": (p, [cb, p]),
        "qzcomm_tcp_server_create": (p, [cb, p]),
        "qzcomm_ring_producer_create": (p, [cb, p]),
        "qzcomm_ring_consumer_create": (p, [cb, p]),
        "qzcomm_start": (i, [p, ctypes.c_char_p, ctypes.c_ushort, ctypes.c_char_p, i]),
        "qzcomm_send": (i, [p, ctypes.c_void_p, i, i, i]),
        "qzcomm_recv": (i, [p, ctypes.c_void_p, i, i, i]),
        "qzcomm_disconnect": (v, [p, i]),
        "qzcomm_stop": (v, [p]),
        "qzcomm_clear": (v, [p]),
        "qzcomm_is_connected": (i, [p, i]),
        "qzcomm_state": (i, [p]),
        "qzcomm_connect_count": (i, [p]),
        "qzcomm_ring_loan": (i, [p, ctypes.POINTER(ctypes.c_void_p)]),
        "qzcomm_ring_publish": (i, [p, i]),
        "qzcomm_ring_cancel": (i, [p]),
        "qzcomm_release": (v, [p]),
        "qzcomm_last_error": (i, [p, ctypes.c_char_p, i]),
        "qzcomm_set_log_output": (i, [i]),
        "qzcomm_version": (ctypes.c_char_p, []),
        "qzcomm_set_thread_hooks": (i, [ctypes.POINTER(ThreadHooks), p]),
    }
    for name, (restype, argtypes) in table.items():
        f = getattr(lib, name)
        f.restype = restype
        f.argtypes = argtypes
    return lib


_lib = None


def library():
    """The loaded C library (loaded once, on first use)."""
    global _lib
    if _lib is not None:
        return _lib
    tried = []
    for where, how in _candidates():
        try:
            # A plain CDLL releases the GIL for the length of every call, so a
            # call that waits (stop, a full ring's send) lets the library's
            # threads run their Python callbacks meanwhile.
            lib = ctypes.CDLL(where)
            _declare(lib)
        except (OSError, AttributeError) as e:
            tried.append("  %s (%s): %s" % (where, how, e))
            continue
        _lib = lib
        return lib
    raise LibraryNotFound(
        "qzcomm: the C library libqzcomm_c could not be loaded. Tried:\n"
        + "\n".join(tried)
        + "\nSet QZCOMM_LIBRARY to its path, or install LibQZComm (make install; "
        "then ldconfig, for a prefix on the loader's path)."
    )


def _writable_view_factory():
    """A function making a writable memoryview over (address, length) without
    a copy, for a block the host loans from the ring: PyMemoryView_FromMemory
    where the interpreter offers it, else a ctypes array over the address."""
    try:
        make = ctypes.pythonapi.PyMemoryView_FromMemory
        make.restype = ctypes.py_object
        make.argtypes = [ctypes.c_void_p, ctypes.c_ssize_t, ctypes.c_int]
        PyBUF_WRITE = 0x200

        def view(address, length):
            return make(address, length, PyBUF_WRITE)

        return view
    except (AttributeError, OSError):

        def view(address, length):
            return memoryview((ctypes.c_ubyte * length).from_address(address)).cast("B")

        return view


writable_memory_view = _writable_view_factory()


def _copy_factory():
    """memmove(to, source, length) over addresses, called with the GIL held
    (a ctypes function of the Python API's kind): a copy of a few KiB that
    let go of the GIL could wait for it afterwards for a whole switch
    interval, behind any other Python thread."""
    memmove = ctypes.cast(ctypes.memmove, ctypes.c_void_p).value
    return ctypes.PYFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p,
                             ctypes.c_size_t)(memmove)


copy_memory = _copy_factory()
