"""The C interface (nimbrel.h) as ctypes sees it: every struct, callback type and signature, in
this one file, and how the shared library is found."""

import ctypes
import ctypes.util
import os
import shutil
import subprocess

NUL_TERMINATED = ctypes.c_size_t(-1).value


class KeyValue(ctypes.Structure):
    _fields_ = [("key", ctypes.c_char_p), ("key_length", ctypes.c_size_t),
                ("value", ctypes.c_char_p), ("value_length", ctypes.c_size_t)]


class DeepLink(ctypes.Structure):
    # Pointers as c_void_p: c_char_p would stop at a NUL inside a value.
    _fields_ = [("path", ctypes.c_void_p), ("path_length", ctypes.c_size_t),
                ("short_code", ctypes.c_void_p), ("short_code_length", ctypes.c_size_t),
                ("params", ctypes.c_void_p), ("param_count", ctypes.c_size_t)]


class OutKeyValue(ctypes.Structure):
    _fields_ = [("key", ctypes.c_void_p), ("key_length", ctypes.c_size_t),
                ("value", ctypes.c_void_p), ("value_length", ctypes.c_size_t)]


class Error(ctypes.Structure):
    _fields_ = [("code", ctypes.c_int),
                ("domain", ctypes.c_void_p), ("domain_length", ctypes.c_size_t),
                ("domain_value", ctypes.c_int),
                ("message", ctypes.c_void_p), ("message_length", ctypes.c_size_t)]


DISPATCH = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p)
LOG = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_int, ctypes.c_void_p, ctypes.c_size_t)
DEEP_LINK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(DeepLink))
CREATED = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                           ctypes.POINTER(Error))


class Host(ctypes.Structure):
    # struct_size: the members declared here, so that the library reads no more.
    _fields_ = [("struct_size", ctypes.c_size_t),
                ("dispatch", DISPATCH), ("dispatch_user_data", ctypes.c_void_p),
                ("store_path", ctypes.c_char_p), ("store_path_length", ctypes.c_size_t),
                ("screen_width", ctypes.c_double), ("screen_height", ctypes.c_double),
                ("log_handler", LOG), ("log_user_data", ctypes.c_void_p),
                ("minimum_log_level", ctypes.c_int),
                ("os_name", ctypes.c_char_p), ("os_name_length", ctypes.c_size_t),
                ("os_version", ctypes.c_char_p), ("os_version_length", ctypes.c_size_t),
                ("model", ctypes.c_char_p), ("model_length", ctypes.c_size_t),
                ("service_base_url", ctypes.c_char_p),
                ("service_base_url_length", ctypes.c_size_t),
                ("single_instance", ctypes.c_int)]


class Registration(ctypes.Structure):
    _fields_ = [("struct_size", ctypes.c_size_t),
                ("scheme", ctypes.c_char_p), ("scheme_length", ctypes.c_size_t),
                ("application_name", ctypes.c_char_p),
                ("application_name_length", ctypes.c_size_t),
                ("command", ctypes.POINTER(ctypes.c_char_p)), ("command_count", ctypes.c_size_t),
                ("desktop_entry_id", ctypes.c_char_p),
                ("desktop_entry_id_length", ctypes.c_size_t)]


_SIGNATURES = {
    "nimbrel_describe_host": (ctypes.c_int, [ctypes.POINTER(Host)]),
    "nimbrel_step_run": (None, [ctypes.c_void_p]),
    "nimbrel_configure": (None, [ctypes.c_char_p, ctypes.c_size_t]),
    "nimbrel_on_deep_link": (None, [DEEP_LINK, ctypes.c_void_p]),
    "nimbrel_on_deferred_deep_link": (None, [DEEP_LINK, ctypes.c_void_p]),
    "nimbrel_handle_url": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t]),
    "nimbrel_handle_universal_link": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t,
                                                     ctypes.c_char_p, ctypes.c_size_t]),
    "nimbrel_track": (None, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(KeyValue),
                             ctypes.c_size_t]),
    "nimbrel_application_did_enter_background": (None, []),
    "nimbrel_flush": (ctypes.c_int, [ctypes.c_int64]),
    "nimbrel_shutdown": (ctypes.c_int, [ctypes.c_int64]),
    "nimbrel_set_tracking_enabled": (None, [ctypes.c_int]),
    "nimbrel_create_link": (None, [ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(KeyValue),
                                   ctypes.c_size_t, ctypes.c_char_p, ctypes.c_size_t, CREATED,
                                   ctypes.c_void_p]),
    "nimbrel_version": (ctypes.c_char_p, []),
    "nimbrel_forward_to_running_instance": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_size_t]),
    "nimbrel_register_url_scheme": (ctypes.c_int, [ctypes.POINTER(Registration)]),
    "nimbrel_unregister_url_scheme": (ctypes.c_int, [ctypes.POINTER(Registration)]),
}


def _candidates():
    """Where the shared library may be, best first."""
    named = os.environ.get("NIMBREL_LIBRARY")
    if named:
        yield named
        return  # a named file is the only one to try: a fallback would hide a wrong setting
    # The distribution's wheel carries the library beside this file; then it is the one.
    bundled = os.path.join(os.path.dirname(os.path.abspath(__file__)), "libnimbrel.so.1")
    if os.path.exists(bundled):
        yield bundled
        return
    pkg_config = shutil.which("pkg-config")
    if pkg_config:
        try:
            libdir = subprocess.run([pkg_config, "--variable=libdir", "nimbrel"],
                                    capture_output=True, text=True, timeout=10).stdout.strip()
        except (OSError, subprocess.SubprocessError):
            libdir = ""
        if libdir:
            yield os.path.join(libdir, "libnimbrel.so.1")
    found = ctypes.util.find_library("nimbrel")
    if found:
        yield found
    yield "libnimbrel.so.1"  # the loader's own search: LD_LIBRARY_PATH, the cache


def load():
    """Loads libnimbrel and declares its functions; raises OSError naming every place tried."""
    tried = []
    for candidate in _candidates():
        try:
            lib = ctypes.CDLL(candidate)
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
            continue
        for name, (result, arguments) in _SIGNATURES.items():
            function = getattr(lib, name)
            function.restype = result
            function.argtypes = arguments
        return lib
    raise OSError("libnimbrel not found; install the nimbrel wheel, which carries it, or set "
                  "NIMBREL_LIBRARY to its file, or PKG_CONFIG_PATH to its prefix's "
                  "lib/pkgconfig. Tried: " + "; ".join(tried))
