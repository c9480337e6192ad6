"""The sources of this process's services lookups, chosen as nsswitch.conf
would choose them, through ctypes and glibc's __nss_configure_lookup."""
import ctypes
import sys


def configure_services(sources):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    configure = libc.__nss_configure_lookup
    configure.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    if configure(b"services", sources.encode()) != 0:
        sys.exit("__nss_configure_lookup failed")
