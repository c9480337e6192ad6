// Fuzz target: a services text file. Opens it through the primitives,
// enumerates it and looks names up in it. The entries must be those of a
// plain reading of the syntax made here, and each lookup must give the
// first of them with the name and protocol.

#include <string.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "cdb_format.h"
#include "fuzz_util.h"
#include "netdb.h"
#include "servent.h"

namespace {

using servdb_fuzz::check;
using servdb_fuzz::Entry;

bool blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// One line without its newline: an entry, or nothing.
bool read_line(std::string_view line, Entry *e) {
  if (line.find('\0') != line.npos) return false;
  line = line.substr(0, line.find('#'));
  std::vector<std::string> fields;
  for (size_t i = 0; i < line.size();) {
    if (blank(line[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    fields.emplace_back(line.substr(i, j - i));
    i = j;
  }
  if (fields.size() < 2) return false;
  const std::string &pp = fields[1];
  size_t slash = pp.find('/');
  if (slash == 0 || slash == pp.npos || slash + 1 == pp.size()) return false;
  // A leading zero (but 0 itself) is an error: the host's files lookup
  // reads such a port as octal.
  if (slash > 1 && pp[0] == '0') return false;
  long port = 0;
  for (size_t i = 0; i < slash; ++i) {
    if (pp[i] < '0' || pp[i] > '9') return false;
    port = port * 10 + (pp[i] - '0');
    if (port > 65535) return false;
  }
  e->names = {fields[0]};
  e->names.insert(e->names.end(), fields.begin() + 2, fields.end());
  e->port = htons(uint16_t(port));
  e->proto = pp.substr(slash + 1);
  return true;
}

std::vector<Entry> read_plainly(std::string_view text) {
  std::vector<Entry> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    Entry e;
    if (read_line(text.substr(0, nl), &e)) out.push_back(e);
    text = nl == text.npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static servdb_fuzz::MemFile file("services");
  std::string_view text(reinterpret_cast<const char *>(data), size);
  // A file that starts with the magic is opened as a database; the
  // database target covers those.
  if (text.starts_with(std::string_view(servdb::cdb::kMagic, 4))) return 0;
  file.set(data, size);

  struct servent_data sd = {};
  check(_servent_open(&sd, file.path()) == 0, "open of a text file failed");
  check(sd.flags & SERVENT_PLAINFILE, "text file not opened as text");
  std::vector<Entry> plain = read_plainly(text);
  std::vector<Entry> entries = servdb_fuzz::enumerate(&sd, plain.size() + 1);
  check(entries == plain, "entries differ from a plain reading");

  // Every name of the first entries, with its protocol, with none and with
  // another; and a name that is in none. One call in four reopens the
  // database, the others find it open.
  std::set<std::string> names;
  for (size_t i = 0; i < entries.size() && names.size() < 8; ++i)
    names.insert(entries[i].names.begin(), entries[i].names.end());
  names.insert("no-such-service");
  std::set<std::string> protos = {"tcp"};
  for (size_t i = 0; i < entries.size() && protos.size() < 4; ++i)
    protos.insert(entries[i].proto);
  unsigned calls = 0;
  for (const std::string &name : names) {
    for (auto it = protos.begin();; ++it) {
      const std::string *proto = it == protos.end() ? nullptr : &*it;
      if (calls++ % 4 != 0)
        sd.flags |= SERVENT_STAYOPEN;
      else
        sd.flags &= ~SERVENT_STAYOPEN;
      struct servent se;
      struct servent *r = _getservbyname_r(
          name.c_str(), proto ? proto->c_str() : nullptr, &se, &sd);
      const Entry *want = servdb_fuzz::first_match(entries, name, proto);
      check((r != nullptr) == (want != nullptr), "lookup hit differs");
      if (r != nullptr) {
        check(r == &se, "lookup returned another record");
        check(servdb_fuzz::copy_entry(r) == *want, "lookup entry differs");
      }
      if (proto == nullptr) break;
    }
  }
  _endservent_r(&sd);
  return 0;
}
