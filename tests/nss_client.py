"""Python's socket module after the sources of the services database were
chosen through ctypes, with glibc's __nss_configure_lookup.

    python3 nss_client.py SOURCES KEYS

Prints, for each key of KEYS (NAME, NAME/PROTO, PORT or PORT/PROTO, one a
line), what socket.getservbyname (the port) or socket.getservbyport (the
name) answers, or "-" when it raises OSError.
"""
import socket
import sys

from nss_configure import configure_services


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: nss_client.py SOURCES KEYS")
    configure_services(sys.argv[1])
    with open(sys.argv[2]) as f:
        keys = f.read().split("\n")[:-1]
    for key in keys:
        name, _, proto = key.partition("/")
        args = [proto] if proto else []
        try:
            if name.isdigit():
                answer = socket.getservbyport(int(name), *args)
            else:
                answer = socket.getservbyname(name, *args)
        except OSError:
            answer = "-"
        print(f"{key} => {answer}")


main()
