"""servdb --json read by Python's json module, as a script reads it.

Usage: json_test.py SERVDB SERVDB_AT_DEFAULTS DEFAULT_DATABASE DEFAULT_SOURCE

SERVDB is the command; SERVDB_AT_DEFAULTS the same command built with the
default locations DEFAULT_DATABASE and DEFAULT_SOURCE, which this test
replaces and removes.
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SERVDB, AT_DEFAULTS, DEFAULT_DB, DEFAULT_SRC = sys.argv[1:5]

# Entries whose names, aliases and protocols hold every kind of byte a JSON
# writer must take care of: quotes, backslashes, control bytes, DEL, the C1
# controls, U+2028, well-formed UTF-8 of every length, and bytes that are no
# UTF-8 (a Latin-1 byte, an overlong form, a surrogate, a cut sequence, a
# code point past U+10FFFF).
ENTRIES = [
    (b"http", 80, b"tcp", [b"www", b"www-http"]),
    (b"ssh", 22, b"tcp", []),
    (b'q"u\\o', 7, b"tcp", [b"\\", b'"']),
    (b"a\x1bb", 8, b"tcp", [b"c\x07d", b"\x01\x08\x1f\x7f"]),
    (b"caf\xc3\xa9", 9, b"udp", [b"\xc3\xbc\xe2\x82\xac\xf0\x9d\x84\x9e"]),
    (b"c1\xc2\x85\xc2\x9b", 10, b"tcp", [b"ls\xe2\x80\xa8ps\xe2\x80\xa9"]),
    (b"caf\xe9", 11, b"tcp", [b"\xc0\xaf", b"\xed\xa0\x80", b"\xe2\x82"]),
    (b"x", 12, b"t\xffp", [b"\xf5\x80\x80\x80", b"ok"]),
    (b"http", 8080, b"tcp", []),  # a note: http/tcp is taken
]


def services_text():
    lines = [b"# services with every kind of byte"]
    for i, (name, port, proto, aliases) in enumerate(ENTRIES):
        lines.append(b"\t".join([name, b"%d/%s" % (port, proto)] + aliases))
        if i == 3:
            lines.append(b"bad 99999/tcp")  # an error
    return b"\n".join(lines) + b"\n"


def as_bytes(value):
    """A value of servdb's JSON as the bytes it stands for."""
    if isinstance(value, str):
        return value.encode("utf-8")
    assert isinstance(value, list), value
    assert all(isinstance(b, int) and 0 <= b <= 255 for b in value), value
    return bytes(value)


def is_utf8(b):
    try:
        b.decode("utf-8")  # strict: no surrogates, no overlong forms
        return True
    except UnicodeDecodeError:
        return False


def run(*args, binary=SERVDB):
    return subprocess.run([binary] + list(args), capture_output=True,
                          stdin=subprocess.DEVNULL)


def parse(out):
    """The document, as a strict client reads it: valid UTF-8 and JSON,
    with nothing a terminal would act on."""
    text = out.decode("utf-8")
    bad = [c for c in text
           if (ord(c) < 0x20 and c != "\n") or 0x7f <= ord(c) < 0xa0 or
           c in "\u2028\u2029"]
    assert not bad, "raw control characters in the output: %r" % bad
    return json.loads(text)


class Json(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="servdb-json-")
        self.src = os.path.join(self.tmp.name, "services")
        self.db = os.path.join(self.tmp.name, "services.cdb")
        with open(self.src, "wb") as f:
            f.write(services_text())
        r = run("build", "-q", "-o", self.db, self.src)
        self.assertEqual(r.returncode, 0, r.stderr)

    def tearDown(self):
        self.tmp.cleanup()

    def entry(self, value):
        """An entry object as a tuple of bytes, checking each field's type."""
        self.assertEqual(set(value), {"name", "port", "protocol", "aliases"})
        self.assertIsInstance(value["port"], int)
        self.assertIsInstance(value["aliases"], list)
        for v in [value["name"], value["protocol"]] + value["aliases"]:
            # A string exactly when the bytes are UTF-8.
            self.assertEqual(isinstance(v, str), is_utf8(as_bytes(v)), v)
        return (as_bytes(value["name"]), value["port"],
                as_bytes(value["protocol"]),
                [as_bytes(a) for a in value["aliases"]])

    def test_dump_gives_every_byte_back(self):
        for form in (self.src, self.db):
            with self.subTest(form=form):
                r = run("dump", "--json", "-d", form)
                self.assertEqual(r.returncode, 0, r.stderr)
                got = [self.entry(e) for e in parse(r.stdout)]
                self.assertEqual(got, ENTRIES)
                # lookup without a SERVICE lists the same.
                r = run("lookup", "--json", "-d", form)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual([self.entry(e) for e in parse(r.stdout)],
                                 ENTRIES)

    def test_lookup_keeps_the_order_of_the_keys(self):
        keys = [b"q\"u\\o", b"nosuch", b"22/tcp", b"caf\xe9", b"x/t\xffp",
                b"www/udp", b"80"]
        want = [ENTRIES[2], None, ENTRIES[1], ENTRIES[6], ENTRIES[7], None,
                ENTRIES[0]]
        for form in (self.src, self.db):
            with self.subTest(form=form):
                r = run("lookup", "--json", "-d", form, *keys)
                self.assertEqual(r.returncode, 2, r.stderr)  # some not found
                self.assertEqual(r.stderr, b"")
                got = [None if e is None else self.entry(e)
                       for e in parse(r.stdout)]
                self.assertEqual(got, want)
                r = run("lookup", "--json", "-d", form, "nosuch")
                self.assertEqual(parse(r.stdout), [None])
                r = run("dump", "--json", "-d", os.devnull)
                self.assertEqual((r.returncode, r.stdout), (0, b"[]\n"))

    def test_check_says_what_the_words_say(self):
        words = run("check", self.src)
        r = run("check", "--json", self.src)
        self.assertEqual(r.returncode, words.returncode)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, b"")  # the diagnostics are in the JSON
        doc = parse(r.stdout)
        # "FILE: 11 lines, 9 entries, 1 error, 1 note"
        counts = re.findall(rb"(\d+) (line|entr|error|note)", words.stdout)
        self.assertEqual(
            [int(n) for n, _ in counts],
            [doc["lines"], doc["entries"], doc["errors"], doc["notes"]])
        self.assertEqual(as_bytes(doc["file"]), self.src.encode())
        said = []
        for d in doc["diagnostics"]:
            note = "note: " if d["severity"] == "note" else ""
            said.append(("servdb: %s:%d: %s%s\n" %
                         (self.src, d["line"], note, d["message"])).encode())
        self.assertEqual(b"".join(said), words.stderr)
        self.assertEqual([d["severity"] for d in doc["diagnostics"]],
                         ["error", "note"])

        # A clean file: no diagnostics, exit 0.
        clean = os.path.join(self.tmp.name, "clean")
        with open(clean, "wb") as f:
            f.write(b"ssh 22/tcp\n")
        r = run("check", "--json", clean)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(parse(r.stdout), {
            "file": clean, "lines": 1, "entries": 1, "errors": 0,
            "notes": 0, "diagnostics": []})

    def test_check_database(self):
        words = run("check", "-d", self.db)
        r = run("check", "--json", "-d", self.db)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = parse(r.stdout)
        self.assertEqual((doc["database"], doc["state"]), (self.db, "whole"))
        self.assertIn(b"%d entries, %d keys," % (doc["entries"], doc["keys"]),
                      words.stdout)
        self.assertEqual(doc["entries"], len(ENTRIES))

        garbage = os.path.join(self.tmp.name, "garbage")
        with open(garbage, "wb") as f:
            f.write(b"no database\n")
        damaged = os.path.join(self.tmp.name, "damaged")
        with open(self.db, "rb") as f:
            image = bytearray(f.read())
        image[5000] ^= 1  # in a block of records
        with open(damaged, "wb") as f:
            f.write(image)
        for path, state in ((garbage, "invalid"), (damaged, "damaged")):
            with self.subTest(state=state):
                words = run("check", "-d", path)
                r = run("check", "--json", "-d", path)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr, b"")
                doc = parse(r.stdout)
                self.assertEqual(doc["state"], state)
                self.assertEqual(("servdb: %s: %s\n" % (path, doc["message"]))
                                 .encode(), words.stderr)

    def test_unreadable_files_print_nothing(self):
        missing = os.path.join(self.tmp.name, "missing")
        for args in (["lookup", "--json", "-d", missing, "ssh"],
                     ["dump", "--json", "-d", missing],
                     ["check", "--json", missing],
                     ["check", "--json", "-d", missing]):
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stdout, b"")
                self.assertIn(b"No such file or directory", r.stderr)

    def test_paths_are_bytes_too(self):
        name = os.path.join(self.tmp.name.encode(), b"db\xff\x1b")
        os.rename(self.db, name)
        r = run("status", "--json", "-d", name, self.src)
        self.assertEqual(r.returncode, 0, r.stderr)
        doc = parse(r.stdout)
        self.assertIsInstance(doc["database"], list)
        self.assertEqual(as_bytes(doc["database"]), name)
        self.assertEqual(as_bytes(doc["source"]), self.src.encode())
        # The message is the line, escaped as servdb's messages are.
        words = run("status", "-d", name, self.src)
        self.assertEqual(doc["message"].encode() + b"\n", words.stdout)
        self.assertIn("db\\xff\\x1b", doc["message"])

    def test_a_listing_cut_short_is_no_document(self):
        # The default database is read block by block as the listing goes:
        # one damaged past the first blocks fails the dump half way.
        os.makedirs(os.path.dirname(DEFAULT_DB), exist_ok=True)
        try:
            with open(DEFAULT_SRC, "wb") as f:
                f.write(b"".join(b"svc%d %d/tcp alias%d\n" % (i, i % 60000, i)
                                 for i in range(3000)))
            r = run("build", "-q", binary=AT_DEFAULTS)
            self.assertEqual(r.returncode, 0, r.stderr)
            with open(DEFAULT_DB, "r+b") as f:
                image = bytearray(f.read())
                image[3 * 4096 + 100] ^= 0x40  # block 3, of records
                f.seek(0)
                f.write(image)
            for args in (["dump", "--json"], ["lookup", "--json"]):
                with self.subTest(args=args):
                    r = run(*args, binary=AT_DEFAULTS)
                    self.assertEqual(r.returncode, 1)
                    self.assertIn(b"Input/output error", r.stderr)
                    self.assertTrue(r.stdout.startswith(b"[\n{"), r.stdout[:80])
                    with self.assertRaises(json.JSONDecodeError):
                        json.loads(r.stdout)
        finally:
            for path in (DEFAULT_SRC, DEFAULT_DB):
                if os.path.exists(path):
                    os.remove(path)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
