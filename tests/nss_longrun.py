"""A long-running program on Python's socket module, with the services
database's sources chosen through ctypes (glibc's __nss_configure_lookup).

    python3 nss_longrun.py SOURCES

Reads keys (NAME or NAME/PROTO) from standard input, one a line, and for
each prints at once what socket.getservbyname answers: "KEY => PORT", or
"KEY => -" when it raises OSError. One process answers them all, so that
what it sees after a change of the files is what a server that has run for
days sees.
"""
import socket
import sys

from nss_configure import configure_services


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: nss_longrun.py SOURCES")
    configure_services(sys.argv[1])
    for line in sys.stdin:
        key = line.rstrip("\n")
        name, _, proto = key.partition("/")
        try:
            answer = socket.getservbyname(name, *([proto] if proto else []))
        except OSError:
            answer = "-"
        print(f"{key} => {answer}", flush=True)


main()
