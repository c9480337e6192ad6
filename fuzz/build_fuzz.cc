// Fuzz target: a services text, compiled into a database. For every
// (name, protocol) of the text, and every name with no protocol, the
// lookup over the text and the lookup over the database give the same
// entry, or both none. The database cannot key a name longer than 255
// bytes, nor a name and protocol longer together: those it must miss.
// Both forms also enumerate the same entries, and answer every port of the
// text, with each of its protocols and with none, alike.

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cdb_format.h"
#include "cdbw.h"
#include "compile.h"
#include "fuzz_util.h"
#include "netdb.h"
#include "servent.h"

namespace {

using servdb_fuzz::check;
using servdb_fuzz::Entry;

struct Opened {
  explicit Opened(const char *path) {
    check(_servent_open(&sd, path) == 0, "open failed");
  }
  ~Opened() { _endservent_r(&sd); }
  struct servent_data sd = {};
};

const Entry *lookup(struct servent_data *sd, const std::string &name,
                    const std::string *proto, Entry *out) {
  struct servent se;
  struct servent *r =
      _getservbyname_r(name.c_str(), proto ? proto->c_str() : nullptr, &se, sd);
  if (r == nullptr) return nullptr;
  *out = servdb_fuzz::copy_entry(r);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static servdb_fuzz::MemFile text_file("services");
  static servdb_fuzz::MemFile db_file("services.cdb");
  std::string text(reinterpret_cast<const char *>(data), size);
  if (text.starts_with(std::string_view(servdb::cdb::kMagic, 4))) return 0;

  servdb::CdbWriter writer;
  servdb::CompileResult result;
  servdb::compile_text(text, &writer, &result);
  std::string image = writer.image();
  check(image.size() == writer.file_size(), "image size differs");
  text_file.set(text.data(), text.size());
  db_file.set(image.data(), image.size());

  Opened txt(text_file.path()), db(db_file.path());
  check(txt.sd.flags & SERVENT_PLAINFILE, "text not opened as text");
  check(db.sd.flags & SERVENT_CDB, "image not opened as a database");
  std::vector<Entry> entries = servdb_fuzz::enumerate(&txt.sd, size + 1);
  check(entries.size() == result.entries, "compiler counted other entries");
  check(servdb_fuzz::enumerate(&db.sd, size + 1) == entries,
        "the forms enumerate different entries");

  std::set<std::pair<std::string, std::string>> pairs;
  std::set<std::string> names;
  for (const Entry &e : entries)
    for (const std::string &n : e.names) {
      pairs.insert({n, e.proto});
      names.insert(n);
    }
  auto agree = [&](const std::string &name, const std::string *proto) {
    Entry a, b;
    const Entry *from_text = lookup(&txt.sd, name, proto, &a);
    const Entry *from_db = lookup(&db.sd, name, proto, &b);
    check(from_text != nullptr, "text misses one of its own names");
    size_t keylen = name.size() + (proto ? proto->size() : 0);
    if (keylen > 255)
      check(from_db == nullptr, "database found an unkeyable name");
    else
      check(from_db != nullptr && *from_db == *from_text,
            "the forms give different entries");
  };
  for (const auto &[name, proto] : pairs) agree(name, &proto);
  for (const std::string &name : names) agree(name, nullptr);

  // By port: every port with each of its protocols and with none, and one
  // port no entry has. The database keys no protocol past 255 bytes.
  std::set<std::pair<int, std::string>> ports;
  for (const Entry &e : entries) ports.insert({e.port, e.proto});
  ports.insert({entries.empty() ? 1 : entries[0].port ^ 0x0100, "tcp"});
  for (const auto &[port, proto] : ports) {
    for (const std::string *p : {&proto, (const std::string *)nullptr}) {
      struct servent sa, sb;
      struct servent *a =
          _getservbyport_r(port, p ? p->c_str() : nullptr, &sa, &txt.sd);
      Entry from_text = a ? servdb_fuzz::copy_entry(a) : Entry{};
      struct servent *b =
          _getservbyport_r(port, p ? p->c_str() : nullptr, &sb, &db.sd);
      if (p != nullptr && p->size() > 255) {
        check(b == nullptr, "database found a port with an unkeyable protocol");
        continue;
      }
      check((a == nullptr) == (b == nullptr), "the forms differ by port");
      if (a != nullptr && b != nullptr)
        check(servdb_fuzz::copy_entry(b) == from_text,
              "the forms give different entries by port");
    }
  }
  return 0;
}
