// Unit tests of getservbyname_r and getservbyport_r alone. The database
// primitives and the compiled-database probe are scripted stand-ins that
// record every call.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cdbr.h"
#include "netdb.h"
#include "servent.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Owns the characters of one scripted entry. _servent_parseline points the servent fields straight
// into these strings, so a result stays readable only while Stubs().lines is left unchanged.
struct TextEntry {
  std::string name;
  std::vector<std::string> aliases;
  std::string proto;
  int port = 0;
};

// One step of a text scan: _servent_getline returns getline_result, then _servent_parseline
// delivers the entry of that same line. A getline_result of -1 would look like the end of the
// database to the caller.
struct Line {
  int getline_result = 0;
  std::optional<TextEntry> entry;  // none: _servent_parseline rejects it
};

enum class ParsedbResult { kSp, kOther, kNull };

struct Call {
  std::string fn;  // "set(<stayopen>)", "close", "getline", ...
  servent_data* sd = nullptr;
  servent* sp = nullptr;
  cdbr* cdb = nullptr;
  Bytes key;
  const void* data = nullptr;
  size_t datalen = 0;
};

// Script of the stand-ins and their call log.
struct StandIns {
  // Replaces the flags the lookup was entered with instead of being merged into them, which lets a
  // test tell apart decisions taken before and after the open.
  int flags_after_set = 0;  // what _setservent_r leaves in sd->flags
  std::vector<Line> lines;  // _servent_getline returns -1 after the last
  servent* parseline_result = nullptr;  // null: returns its sp
  int find_result = 0;
  Bytes record;  // delivered by every _cdbr_find, whatever it returns
  ParsedbResult parsedb_result = ParsedbResult::kSp;

  // Index of the line the next _servent_getline delivers. The line being parsed is therefore
  // next_line - 1, and 0 means that nothing has been read since the last open.
  size_t next_line = 0;
  std::deque<std::vector<char*>> alias_arrays;
  // Each delivered record sits in an allocation of exactly its length.
  std::vector<std::unique_ptr<unsigned char[]>> records;
  std::vector<Call> calls;
};

StandIns& Stubs() {
  static auto* stand_ins = new StandIns;
  return *stand_ins;
}

// Returns the new entry so that the caller can fill in further fields. The reference is good only
// until the next Log, because growing the vector may move its elements.
Call& Log(std::string fn, servent_data* sd = nullptr, servent* sp = nullptr) {
  Call& call = Stubs().calls.emplace_back();
  call.fn = std::move(fn);
  call.sd = sd;
  call.sp = sp;
  return call;
}

// A result record whose address differs from the fixture's sp_, so a test can see that the lookup
// passes on the returned pointer rather than substituting its own argument.
servent& OtherResult() {
  static servent other{};
  return other;
}

}  // namespace

// Succeeds only if the scripted flags name a database form. With neither bit set it returns -1,
// which is how the tests script a failed open. It also rewinds the text script.
extern "C" int _setservent_r(int stayopen, struct servent_data* sd) {
  StandIns& s = Stubs();
  Log("set(" + std::to_string(stayopen) + ")", sd);
  sd->flags = s.flags_after_set;
  s.next_line = 0;
  return (sd->flags & (SERVENT_CDB | SERVENT_PLAINFILE)) != 0 ? 0 : -1;
}

// Leaves sd->flags alone, because the fixture compares them with flags_after_set once the lookup
// has returned.
extern "C" int _servent_close(struct servent_data* sd) {
  Log("close", sd);
  return 0;
}

// Delivers the scripted results in order. At the end it returns -1 without advancing, so repeated
// calls keep returning -1. An empty script gives -1 on the first call, and that call is logged
// too.
extern "C" int _servent_getline(struct servent_data* sd) {
  StandIns& s = Stubs();
  Log("getline", sd);
  if (s.next_line == s.lines.size()) return -1;
  return s.lines[s.next_line++].getline_result;
}

// Parses the line most recently delivered by _servent_getline, without advancing. A line scripted
// with no entry returns null and leaves sp as it was, as a malformed line would.
extern "C" struct servent* _servent_parseline(struct servent_data* sd,
                                              struct servent* sp) {
  StandIns& s = Stubs();
  Log("parseline", sd, sp);
  // Without this guard, next_line - 1 would wrap around as a size_t and index far outside the
  // script.
  if (s.next_line == 0) return nullptr;
  std::optional<TextEntry>& entry = s.lines[s.next_line - 1].entry;
  if (!entry) return nullptr;
  std::vector<char*>& aliases = s.alias_arrays.emplace_back();
  // The pointers refer to the scripted strings themselves, not to copies, which is why the entry
  // is taken by non-const reference.
  for (std::string& alias : entry->aliases) aliases.push_back(alias.data());
  aliases.push_back(nullptr);
  sp->s_name = entry->name.data();
  sp->s_aliases = aliases.data();
  sp->s_port = entry->port;
  sp->s_proto = entry->proto.data();
  // sp has been filled in by now even when another pointer is returned, so the two can be made to
  // disagree on purpose.
  return s.parseline_result != nullptr ? s.parseline_result : sp;
}

extern "C" int _cdbr_find(struct cdbr* cdb, const void* key, size_t keylen,
                          const void** data, size_t* datalen) {
  StandIns& s = Stubs();
  const auto* k = static_cast<const unsigned char*>(key);
  Call& call = Log("find");
  call.cdb = cdb;
  // The key bytes are copied because the tests examine them after the lookup has returned, when
  // the caller's key buffer may be gone.
  call.key.assign(k, k + keylen);
  // With no spare bytes behind the record, a read past its end leaves the allocation, where a
  // memory checker can report it. An empty record still gets a non-null pointer.
  auto copy = std::make_unique<unsigned char[]>(s.record.size());
  std::copy(s.record.begin(), s.record.end(), copy.get());
  *data = copy.get();
  *datalen = s.record.size();
  // Moving the unique_ptr does not move the array, so the pointer already stored in *data stays
  // valid, and tests can compare it with records.at(0).
  s.records.push_back(std::move(copy));
  return s.find_result;
}

// The state's probe: the recording _cdbr_find above, on the state's reader.
extern "C" int _servent_database_find(struct servent_data* sd,
                                      const void* key, size_t keylen,
                                      const void** data, size_t* len) {
  // Logged as "find" by the callee. That entry holds the reader taken from sd, not sd itself, so
  // the fixture checks it differently from the others.
  return _cdbr_find(sd->cdb, key, keylen, data, len);
}

// Records which bytes it was handed and returns the scripted pointer without writing to sp. Tests
// of the compiled form therefore check addresses and lengths, not decoded fields.
extern "C" struct servent* _servent_parsedb(struct servent_data* sd,
                                            struct servent* sp,
                                            const void* data, size_t datalen) {
  StandIns& s = Stubs();
  Call& call = Log("parsedb", sd, sp);
  call.data = data;
  call.datalen = datalen;
  switch (s.parsedb_result) {
    case ParsedbResult::kSp:
      return sp;
    case ParsedbResult::kOther:
      return &OtherResult();
    case ParsedbResult::kNull:
      break;
  }
  return nullptr;
}

namespace {

using Trace = std::vector<std::string>;

// Joins byte runs, so a record can be written as a mix of well-formed pieces and raw bytes that
// break the format at a chosen place.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts)
    out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Gives the bare characters, with no length byte and no terminating 0; Head, PortHead and Name add
// those.
Bytes Str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Record head: two leading bytes the lookup never reads, then the protocol.
Bytes Head(std::string_view proto) {
  // Head("tcp") is the seven bytes A5 5A 03 't' 'c' 'p' 00. The length must fit in one byte, so
  // proto may have at most 255 characters.
  return Cat({{0xA5, 0x5A, static_cast<unsigned char>(proto.size())},
              Str(proto),
              {0}});
}

// Record head with a port in network order.
Bytes PortHead(uint16_t port, std::string_view proto) {
  // The shifts put the high byte first on any host: PortHead(22, "tcp") begins 00 16 03, followed
  // by the protocol and its 0.
  return Cat({{static_cast<unsigned char>(port >> 8),
               static_cast<unsigned char>(port & 0xff),
               static_cast<unsigned char>(proto.size())},
              Str(proto),
              {0}});
}

// One entry of a record's name list.
Bytes Name(std::string_view name) {
  // Name("http") is 04 'h' 't' 't' 'p' 00, so an entry takes its length plus two bytes. A name of
  // more than 255 characters would get a wrong length byte.
  return Cat({{static_cast<unsigned char>(name.size())}, Str(name), {0}});
}

// s_port of port `p`: its two bytes in network order, as an int.
int Net(uint16_t p) { return htons(p); }

class LookupTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }

  // Fresh stand-ins, state and result record; `sp_` gets sentinel contents.
  void Reset() {
    // This frees the strings and arrays that sp_ may still point to from the previous case, so sp_
    // has to be assigned again below before anything reads it.
    Stubs() = StandIns{};
    sd_ = servent_data{};
    sd_.cdb = reinterpret_cast<cdbr*>(&fake_cdb_);
    sp_ = servent{sentinel_name_, sentinel_aliases_, 12345, sentinel_proto_};
  }

  // `flags` is what the lookup finds on entry. _setservent_r then overwrites it with
  // flags_after_set, so only the stay-open argument it was given can still reflect this value.
  servent* Lookup(const char* name, const char* proto, int flags = 0) {
    sd_.flags = flags;
    return Checked(getservbyname_r(name, proto, &sp_, &sd_));
  }

  // Passes the port through unchanged, so callers supply it in network order with Net, or give a
  // raw int to test values outside 16 bits.
  servent* LookupPort(int port, const char* proto, int flags = 0) {
    sd_.flags = flags;
    return Checked(getservbyport_r(port, proto, &sp_, &sd_));
  }

  // Checks that every call of the lookup just made got this state and
  // record, and that the lookup left sd->flags alone; returns `result`.
  servent* Checked(servent* result) {
    for (const Call& call : Stubs().calls) {
      SCOPED_TRACE(call.fn);
      // _cdbr_find receives the reader and no state, so its entry is checked through the cdb
      // pointer.
      if (call.fn == "find") {
        EXPECT_EQ(call.cdb, sd_.cdb);
      } else {
        EXPECT_EQ(call.sd, &sd_);
      }
      if (call.fn == "parseline" || call.fn == "parsedb") {
        EXPECT_EQ(call.sp, &sp_);
      }
    }
    EXPECT_EQ(sd_.flags, Stubs().flags_after_set) << "lookup wrote sd->flags";
    return result;
  }

  // Reduces the log to function names in call order. Tests compare the whole sequence, so an
  // extra, missing or reordered call fails as surely as a wrong result.
  static Trace CallTrace() {
    Trace trace;
    for (const Call& call : Stubs().calls) trace.push_back(call.fn);
    return trace;
  }

  // Returns the first logged call of that name, or null if there was none. The pointer goes stale
  // at the next logged call or Reset.
  static const Call* Find(std::string_view fn) {
    for (const Call& call : Stubs().calls) {
      if (call.fn == fn) return &call;
    }
    return nullptr;
  }

  // For these char pointers EXPECT_EQ compares addresses, not text, so storing a different pointer
  // to equal characters would still count as a change.
  void ExpectSpUntouched() const {
    EXPECT_EQ(sp_.s_name, sentinel_name_);
    EXPECT_EQ(sp_.s_aliases, sentinel_aliases_);
    EXPECT_EQ(sp_.s_port, 12345);
    EXPECT_EQ(sp_.s_proto, sentinel_proto_);
  }

  // The outcome of a compiled lookup whose probe delivered `record`: a
  // confirmed record goes whole, as delivered, to _servent_parsedb; any
  // other ends with the close and leaves `sp` as it was.
  void ExpectConfirmed(const servent* result, const Bytes& record,
                       bool match) const {
    // A match needs both the result and the trace: parsedb must run between the probe and the
    // close. Without a match, parsedb must not run at all, since that is the call that would fill
    // in sp.
    if (match) {
      EXPECT_EQ(result, &sp_);
      EXPECT_EQ(CallTrace(), (Trace{"set(0)", "find", "parsedb", "close"}));
      const Call* parsedb = Find("parsedb");
      ASSERT_NE(parsedb, nullptr);
      // Compares addresses, so passing a copy of the record, or a pointer into the middle of it,
      // fails even if the bytes agree.
      EXPECT_EQ(parsedb->data, Stubs().records.at(0).get());
      EXPECT_EQ(parsedb->datalen, record.size());
    } else {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(CallTrace(), (Trace{"set(0)", "find", "close"}));
      ExpectSpUntouched();
    }
  }

  // A lookup whose probe found nothing: it probed `key` once, or, with no
  // key, failed before any probe; `sp` untouched either way.
  void ExpectProbed(const std::optional<Bytes>& key) const {
    // An unusable name, protocol or port still goes through open and close; only the probe between
    // them is left out.
    if (key) {
      EXPECT_EQ(CallTrace(), (Trace{"set(0)", "find", "close"}));
      const Call* find = Find("find");
      ASSERT_NE(find, nullptr);
      EXPECT_EQ(find->key, *key);
    } else {
      EXPECT_EQ(CallTrace(), (Trace{"set(0)", "close"}));
    }
    ExpectSpUntouched();
  }

  // The calls of a text scan that read `getlines` lines of a database of
  // `lines` lines, then closed.
  static Trace ScanTrace(size_t getlines, size_t lines) {
    Trace want = {"set(0)"};
    for (size_t i = 0; i < getlines; ++i) {
      want.push_back("getline");
      if (i < lines) want.push_back("parseline");
    }
    want.push_back("close");
    return want;
  }

  // Scripts a compiled database delivering `record` for every key.
  static void ScriptCdb(Bytes record) {
    // Only the compiled bit is set, so stay-open is off and a close is expected. find_result keeps
    // its default 0, meaning found, unless the test changes it afterwards.
    Stubs().flags_after_set = SERVENT_CDB;
    Stubs().record = std::move(record);
  }

  static void ScriptText(std::vector<Line> lines) {
    Stubs().flags_after_set = SERVENT_PLAINFILE;
    Stubs().lines = std::move(lines);
  }

  int fake_cdb_ = 0;
  // Writable arrays, because the servent fields are pointers to non-const char. Their addresses
  // are what marks sp_ as untouched.
  char sentinel_name_[9] = "sentinel";
  char sentinel_proto_[4] = "sen";
  char* sentinel_aliases_[1] = {nullptr};
  servent_data sd_{};
  servent sp_{};
};

// The port goes into s_port exactly as given, with no byte swap. The by-name cases use plain
// numbers as labels, while the by-port cases must wrap theirs in Net.
Line Entry(std::string name, std::vector<std::string> aliases,
           std::string proto, int port, int getline_result = 0) {
  return {getline_result, TextEntry{std::move(name), std::move(aliases),
                                    std::move(proto), port}};
}

// A line that is read successfully but does not parse. The scan has to go on past it rather than
// stop or report a failure.
Line Rejected() { return {0, std::nullopt}; }

// The port tells which entry was found, and the number of getline calls shows that the scan
// stopped there. For the first case, port 80 after two reads means that the rejected line was
// skipped and the later http entry with port 81 was not reached.
TEST_F(LookupTest, TextScanFindsFirstEntryByNameOrAlias) {
  const std::string long_name(300, 'n');
  const std::string long_proto(300, 'p');
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> proto;
    std::vector<Line> lines;
    int port;  // of the entry found; 0 for none
    // Number of reads expected. A hit on the nth line needs n; a miss needs one more than the
    // number of lines, because the read that returns -1 counts too.
    size_t getlines;
  } const cases[] = {
      {"rejected line skipped, scan stops at first hit",
       "http",
       "tcp",
       {Rejected(), Entry("http", {}, "tcp", 80), Entry("http", {}, "tcp", 81)},
       80,
       2},
      {"any getline result but -1 is a line",
       "http",
       "tcp",
       {Entry("a", {}, "tcp", 1, 1), Entry("b", {}, "tcp", 2, -2),
        Entry("http", {}, "tcp", 80, INT_MIN)},
       80,
       3},
      {"alias with the wrong protocol skipped",
       "www",
       "tcp",
       {Entry("http", {"www"}, "udp", 1), Entry("www", {}, "udp", 2),
        Entry("http", {"web", "www"}, "tcp", 3)},
       3,
       3},
      {"no protocol: first entry by name or alias",
       "www",
       std::nullopt,
       {Entry("other", {}, "tcp", 1), Entry("http", {"www"}, "udp", 2),
        Entry("www", {}, "tcp", 3)},
       2,
       2},
      {"third alias",
       "c",
       "tcp",
       {Entry("x", {"a", "b", "c"}, "tcp", 7)},
       7,
       1},
      {"letter case differs",
       "HTTP",
       "tcp",
       {Entry("http", {"Http"}, "tcp", 1), Entry("HTTP", {}, "TCP", 2)},
       0,
       3},
      {"prefixes do not match",
       "ftp",
       "tcp",
       {Entry("ftp-data", {"ftpx", "ft"}, "tcp", 1),
        Entry("tftp", {}, "tcp", 2)},
       0,
       3},
      {"empty database", "http", "tcp", {}, 0, 1},
      {"no length limits",
       long_name,
       long_proto,
       {Entry(long_name, {}, long_proto, 5)},
       5,
       1},
      {"empty protocol is compared, not taken as any",
       "http",
       "",
       {Entry("http", {}, "tcp", 1), Entry("http", {}, "", 2)},
       2,
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    ScriptText(c.lines);

    servent* result =
        Lookup(c.name.c_str(), c.proto ? c.proto->c_str() : nullptr);

    if (c.port != 0) {
      EXPECT_EQ(result, &sp_);
      EXPECT_EQ(sp_.s_port, c.port);
    } else {
      EXPECT_EQ(result, nullptr);
    }
    EXPECT_EQ(CallTrace(), ScanTrace(c.getlines, c.lines.size()));
  }
}

// The entry is read from *sp and sp itself is returned, whatever non-null
// pointer _servent_parseline hands back.
TEST_F(LookupTest, TextScanReadsEntryFromSpNotParselineResult) {
  char decoy_name[] = "http";
  char decoy_proto[] = "tcp";
  char* decoy_aliases[] = {nullptr};
  // The decoy itself satisfies http/tcp. A lookup that examined the returned pointer would stop at
  // the first line with port 21 in sp_; the expected result is port 80 after two reads.
  servent decoy{decoy_name, decoy_aliases, 1, decoy_proto};
  ScriptText({Entry("ftp", {}, "tcp", 21), Entry("http", {}, "tcp", 80)});
  Stubs().parseline_result = &decoy;

  EXPECT_EQ(Lookup("http", "tcp"), &sp_);
  EXPECT_EQ(sp_.s_port, 80);
  EXPECT_EQ(CallTrace(), (Trace{"set(0)", "getline", "parseline", "getline",
                                "parseline", "close"}));
}

// The key is a name length byte, a protocol length byte, the name, then the protocol, with 0 as
// the length for a null protocol. Name and protocol together may have at most 255 bytes: 200 + 55
// is probed, 200 + 56 is not. An empty name, or a protocol that is empty but not null, is not
// probed.
TEST_F(LookupTest, CdbKeyLayoutAndLengthLimits) {
  const std::string n200(200, 'n'), n255(255, 'n'), n256(256, 'n');
  const std::string p55(55, 'p'), p56(56, 'p'), p254(254, 'p');
  struct Case {
    std::string name;
    std::optional<std::string> proto;
    std::optional<Bytes> key;  // none: no probe
  } const cases[] = {
      {"http", "tcp", Bytes{4, 3, 'h', 't', 't', 'p', 't', 'c', 'p'}},
      {"http", std::nullopt, Bytes{4, 0, 'h', 't', 't', 'p'}},
      {"", std::nullopt, std::nullopt},
      {"", "tcp", std::nullopt},
      {"http", "", std::nullopt},
      {n256, std::nullopt, std::nullopt},
      {n255, std::nullopt, Cat({{255, 0}, Str(n255)})},
      {n255, "t", std::nullopt},
      {n200, p55, Cat({{200, 55}, Str(n200), Str(p55)})},
      {n200, p56, std::nullopt},
      {"a", p254, Cat({{1, 254}, Str("a"), Str(p254)})},
      {"a", n255, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.name.size() << "-byte name, "
                 << (c.proto ? c.proto->size() : -1) << "-byte proto");
    Reset();
    ScriptCdb({});
    // Answering "not found" ends the lookup right after the probe, so these cases depend on the
    // key alone and not on any record check.
    Stubs().find_result = 1;

    EXPECT_EQ(Lookup(c.name.c_str(), c.proto ? c.proto->c_str() : nullptr),
              nullptr);

    ExpectProbed(c.key);
  }
}

// A record is two bytes, a protocol length, the protocol, a 0, then name entries of length, bytes
// and 0. The smallest record for "ab" without a protocol is 4 + 4 = 8 bytes, so 8 match and 7 do
// not. Entries of another length are stepped over by length plus two, without a look at their
// bytes or terminator.
TEST_F(LookupTest, CdbRecordConfirmation) {
  const std::string n255(255, 'n'), n55(55, 'n'), p200(200, 'p');
  // Thirteen bytes: seven of head and six of name entry. Dropping the last one removes only the
  // final 0, and that is enough for the record to be refused.
  const Bytes tcp_http = Cat({Head("tcp"), Name("http")});
  struct Case {
    const char* what;
    std::string name;
    std::optional<std::string> proto;
    Bytes record;
    bool match;
  } const cases[] = {
      {"exact record", "http", "tcp", tcp_http, true},
      {"one byte too short", "http", "tcp",
       Bytes(tcp_http.begin(), tcp_http.end() - 1), false},
      {"empty record", "ab", std::nullopt, {}, false},
      {"two-byte record", "ab", std::nullopt, {0xA5, 0x5A}, false},
      {"record cut inside the protocol",
       "http",
       "tcp",
       {0xA5, 0x5A, 3, 't', 'c'},
       false},
      {"record shorter than the protocol it names",
       "a",
       "tcpxyz",
       {0xA5, 0x5A, 6, 't', 'c', 'p', 'x'},
       false},
      {"7 bytes, no protocol",
       "ab",
       std::nullopt,
       {0xA5, 0x5A, 0, 0, 2, 'a', 'b'},
       false},
      {"8 bytes, no protocol",
       "ab",
       std::nullopt,
       {0xA5, 0x5A, 0, 0, 2, 'a', 'b', 0},
       true},
      // Protocol confirmation.
      {"protocol of the same length differs", "http", "tcp",
       Cat({Head("udp"), Name("http")}), false},
      {"longer protocol", "http", "tcp", Cat({Head("tcp6"), Name("http")}),
       false},
      {"protocol length byte differs", "http", "tcp",
       Cat({{0xA5, 0x5A, 4, 't', 'c', 'p', 0, 0}, Name("http")}), false},
      {"protocol bytes not followed by 0", "http", "tcp",
       Cat({{0xA5, 0x5A, 3, 't', 'c', 'p', 'X'}, Name("http")}), false},
      {"no protocol requested: protocol not examined", "http", std::nullopt,
       Cat({{0xA5, 0x5A, 3, 'u', 'd', 'p', 'X'}, Name("http")}), true},
      {"200-byte protocol", n55, p200, Cat({Head(p200), Name(n55)}), true},
      // Name list.
      {"match on a later entry", "http", "tcp",
       Cat({Head("tcp"), Name("www"), Name("web"), Name("http")}), true},
      {"longer entry with the name as prefix skipped", "http", "tcp",
       Cat({Head("tcp"), Name("http-alt"), Name("http")}), true},
      {"only a prefix entry", "http", "tcp", Cat({Head("tcp"), Name("httpx")}),
       false},
      {"255-byte entry", n255, std::nullopt, Cat({Head("tcp"), Name(n255)}),
       true},
      {"trailing bytes after the match", "http", "tcp",
       Cat({tcp_http, {0, 200, 'x'}}), true},
      {"terminator one past the end", "http", "tcp",
       Cat({Head("tcp"), Name("www"), {4, 'h', 't', 't', 'p'}}), false},
      {"matching bytes followed by non-0", "http", "tcp",
       Cat({Head("tcp"), {4, 'h', 't', 't', 'p', 'X'}}), false},
      {"entries of other lengths stepped over unread", "http", "tcp",
       Cat({Head("tcp"), {3, 'w', 'w', 'w', 'X'}, {2, 0, 0, 7}, Name("http")}),
       true},
      {"0 length byte ends the search", "http", "tcp",
       Cat({Head("tcp"), Name("www"), {0}, Name("http")}), false},
      {"0 length entry, even with its 0 byte, ends the search", "http", "tcp",
       Cat({Head("tcp"), Name("www"), {0, 0}, Name("http")}), false},
      {"entry running past the end ends the search", "http", "tcp",
       Cat({Head("tcp"), Name("www"), {200}, Name("http")}), false},
      {"empty name list", "http", std::nullopt, Head("a-long-protocol"), false},
      {"protocol length one past the end",
       "http",
       std::nullopt,
       {0xA5, 0x5A, 7, 'a', 'b', 'c', 'd', 'e', 'f', 'g'},
       false},
      {"protocol length far past the end", "http", std::nullopt,
       Cat({{0xA5, 0x5A, 200}, Name("http"), Name("http")}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    ScriptCdb(c.record);

    servent* result =
        Lookup(c.name.c_str(), c.proto ? c.proto->c_str() : nullptr);

    ExpectConfirmed(result, c.record, c.match);
  }
}

}  // namespace

// getservbyport_r, against the same stand-ins.
namespace {

// Adds nothing to the fixture; it gives the port tests a suite name of their own, so test names
// such as CdbRecordConfirmation can be used again.
class PortLookupTest : public LookupTest {};

// Several entries share a port, so the name identifies the one found. The whole int is compared:
// Net(22) | 0x10000 agrees with the ssh entry in its low 16 bits and still must not match.
TEST_F(PortLookupTest, TextScanFindsFirstEntryByPort) {
  struct Case {
    const char* what;
    int port;
    std::optional<std::string> proto;
    std::vector<Line> lines;
    const char* found;  // name of the entry found; null for none
    size_t getlines;
  } const cases[] = {
      {"first of two with the port",
       Net(53),
       std::nullopt,
       {Rejected(), Entry("domain", {}, "udp", Net(53)),
        Entry("dns", {}, "tcp", Net(53))},
       "domain",
       2},
      {"protocol picks the later entry",
       Net(53),
       "tcp",
       {Entry("domain", {}, "udp", Net(53)), Entry("dns", {}, "tcp", Net(53))},
       "dns",
       2},
      {"port compared in network order, not host order",
       Net(22),
       std::nullopt,
       // The decoy holds the probe's two bytes swapped: 22 in host order
       // on little-endian targets, and unlike the probe on big-endian ones.
       {Entry("other", {}, "tcp", __builtin_bswap16(Net(22))),
        Entry("ssh", {}, "tcp", Net(22))},
       "ssh",
       2},
      {"protocol the file lacks",
       Net(22),
       "sctp",
       {Entry("ssh", {}, "tcp", Net(22))},
       nullptr,
       2},
      {"port outside 16 bits never matches",
       Net(22) | 0x10000,
       std::nullopt,
       {Entry("ssh", {}, "tcp", Net(22))},
       nullptr,
       2},
      {"port 0", 0, "udp", {Entry("zero", {}, "udp", 0)}, "zero", 1},
      {"empty protocol is compared, not taken as any",
       Net(7),
       "",
       {Entry("echo", {}, "tcp", Net(7)), Entry("echo0", {}, "", Net(7))},
       "echo0",
       2},
      {"empty database", Net(1), std::nullopt, {}, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    ScriptText(c.lines);

    servent* result = LookupPort(c.port, c.proto ? c.proto->c_str() : nullptr);

    if (c.found != nullptr) {
      EXPECT_EQ(result, &sp_);
      // Compares text, since s_name points into the scripted line. That line lives until the next
      // Reset, so the check has to come before it.
      EXPECT_STREQ(sp_.s_name, c.found);
    } else {
      EXPECT_EQ(result, nullptr);
    }
    EXPECT_EQ(CallTrace(), ScanTrace(c.getlines, c.lines.size()));
  }
}

// The key is a 0 byte, the protocol length, the two port bytes in network order, then the
// protocol. By-name keys start with a non-zero name length, so the two kinds cannot collide. The
// port must lie in 0 to 0xffff, and a protocol that is not null must have 1 to 255 bytes.
TEST_F(PortLookupTest, CdbKeyLayoutAndLimits) {
  const std::string p255(255, 'p'), p256(256, 'p');
  struct Case {
    int port;
    std::optional<std::string> proto;
    std::optional<Bytes> key;  // none: no probe
  } const cases[] = {
      {Net(22), "tcp", Bytes{0, 3, 0, 22, 't', 'c', 'p'}},
      {Net(22), std::nullopt, Bytes{0, 0, 0, 22}},
      {Net(0x1234), "udp", Bytes{0, 3, 0x12, 0x34, 'u', 'd', 'p'}},
      {0, std::nullopt, Bytes{0, 0, 0, 0}},
      {0xffff, std::nullopt, Bytes{0, 0, 0xff, 0xff}},
      {Net(22), "", std::nullopt},
      {Net(22), p255, Cat({{0, 255, 0, 22}, Str(p255)})},
      {Net(22), p256, std::nullopt},
      {-1, std::nullopt, std::nullopt},
      {0x10000, "tcp", std::nullopt},
      {INT_MIN, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "port " << c.port << ", "
                 << (c.proto ? c.proto->size() : -1) << "-byte proto");
    Reset();
    ScriptCdb({});
    Stubs().find_result = 1;

    EXPECT_EQ(LookupPort(c.port, c.proto ? c.proto->c_str() : nullptr),
              nullptr);

    ExpectProbed(c.key);
  }
}

// Here the first two record bytes count: they must equal the port asked for, in network order. No
// name is compared, yet the record must have room for at least one entry: after the seven-byte tcp
// head, {1, 's'} makes 9 bytes and fails, while adding its 0 makes 10 and passes.
TEST_F(PortLookupTest, CdbRecordConfirmation) {
  const std::string p200(200, 'p');
  // Begins 00 16 for port 22. Asking for Net(22 << 8) looks for 16 00 instead, which catches a
  // comparison made in the wrong byte order.
  const Bytes ssh = Cat({PortHead(22, "tcp"), Name("ssh")});
  struct Case {
    const char* what;
    int port;
    std::optional<std::string> proto;
    Bytes record;
    bool match;
  } const cases[] = {
      {"exact record", Net(22), "tcp", ssh, true},
      {"no protocol asked", Net(22), std::nullopt, ssh, true},
      {"other port", Net(23), "tcp", ssh, false},
      {"port bytes swapped", Net(22 << 8), "tcp", ssh, false},
      {"high port byte differs", Net(22 + 256), std::nullopt, ssh, false},
      {"other protocol of the same length", Net(22), "udp", ssh, false},
      {"longer protocol asked", Net(22), "tcp6", ssh, false},
      {"record's protocol longer", Net(22), "tcp",
       Cat({PortHead(22, "tcp6"), Name("ssh")}), false},
      {"protocol bytes not followed by 0", Net(22), "tcp",
       Cat({{0, 22, 3, 't', 'c', 'p', 'X'}, Name("ssh")}), false},
      {"no protocol asked: protocol not examined", Net(22), std::nullopt,
       Cat({{0, 22, 3, 'u', 'd', 'p', 'X'}, Name("ssh")}), true},
      {"200-byte protocol", Net(22), p200, Cat({PortHead(22, p200), Name("s")}),
       true},
      {"empty record", Net(22), std::nullopt, {}, false},
      {"port alone", Net(22), std::nullopt, {0, 22}, false},
      {"cut before the name list", Net(22), "tcp", PortHead(22, "tcp"), false},
      {"one byte short of a name entry", Net(22), "tcp",
       Cat({PortHead(22, "tcp"), {1, 's'}}), false},
      {"shortest whole record", Net(22), "tcp",
       Cat({PortHead(22, "tcp"), Name("s")}), true},
      {"record shorter than the protocol asked",
       Net(22),
       "tcpxyz",
       {0, 22, 6, 't', 'c', 'p', 'x', 'y'},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    ScriptCdb(c.record);

    servent* result = LookupPort(c.port, c.proto ? c.proto->c_str() : nullptr);

    ExpectConfirmed(result, c.record, c.match);
  }
}

}  // namespace

// What both lookups share, each asked for http/tcp at port 80, which both
// forms are scripted to hold.
namespace {

enum class Kind { kByName, kByPort };

// The result also becomes part of the test names, where googletest accepts only letters, digits
// and underscores.
const char* KindName(Kind kind) {
  return kind == Kind::kByName ? "ByName" : "ByPort";
}
// googletest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Kind. Failure messages then show the name instead of raw bytes.
void PrintTo(Kind kind, std::ostream* os) { *os << KindName(kind); }

// Runs each test once per Kind, so behaviour common to the two lookups is stated in one place.
// Tests script both database forms together and let the flags decide which one is read.
class BothLookups : public LookupTest,
                    public testing::WithParamInterface<Kind> {
 protected:
  // A record of http/tcp for every key, and one line of it.
  void ScriptHttp() {
    // Only the by-port lookup checks the leading two bytes, so it needs a head that holds port 80;
    // the filler bytes of Head would be refused as another port.
    Stubs().record = Cat({GetParam() == Kind::kByName ? Head("tcp")
                                                      : PortHead(80, "tcp"),
                          Name("http")});
    // The port is stored in network order to equal what LookupHttp asks for by port. The by-name
    // lookup does not depend on it.
    Stubs().lines = {Entry("http", {}, "tcp", Net(80))};
  }

  servent* LookupHttp(int flags = 0) {
    return GetParam() == Kind::kByName ? Lookup("http", "tcp", flags)
                                       : LookupPort(Net(80), "tcp", flags);
  }
};

// The open/close around the search and the choice of database form; the
// trace shows which form ran.
TEST_P(BothLookups, FlagsSteerOpenCloseAndForm) {
  const Trace kNone = {};
  const Trace kCdb = {"find", "parsedb"};
  const Trace kText = {"getline", "parseline"};
  struct Case {
    int on_entry;
    int after_set;
    const char* set_call;
    // A reference to one of the traces above, which must therefore be declared before the table
    // and outlive it.
    const Trace& search;
    // True exactly where after_set lacks the stay-open bit, whatever on_entry held. A failed open
    // follows the same rule: flags 0 give set(0) and then close, with no search between them.
    bool closed;
  } const cases[] = {
      {0, 0, "set(0)", kNone, true},
      {SERVENT_STAYOPEN, SERVENT_STAYOPEN, "set(1)", kNone, false},
      // The stay-open argument is exactly 0 or 1, whatever other bits.
      {~SERVENT_STAYOPEN, 0, "set(0)", kNone, true},
      {SERVENT_STAYOPEN | 8 | 64, SERVENT_STAYOPEN | 8, "set(1)", kNone, false},
      // Closing follows the flags as _setservent_r left them.
      {-1, 0, "set(1)", kNone, true},
      {0, SERVENT_STAYOPEN, "set(0)", kNone, false},
      {SERVENT_STAYOPEN, SERVENT_STAYOPEN | SERVENT_PLAINFILE, "set(1)", kText,
       false},
      // Form choice; bits above 4 have no effect, the compiled form wins.
      {0, SERVENT_CDB, "set(0)", kCdb, true},
      {0, SERVENT_PLAINFILE, "set(0)", kText, true},
      {0, SERVENT_CDB | SERVENT_PLAINFILE, "set(0)", kCdb, true},
      {0, -1, "set(0)", kCdb, false},
      {0, ~SERVENT_CDB, "set(0)", kText, false},
      {0, SERVENT_PLAINFILE | 8 | 0x4000, "set(0)", kText, true},
      {0, ~(SERVENT_STAYOPEN | SERVENT_CDB | SERVENT_PLAINFILE), "set(0)",
       kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "on entry " << c.on_entry << ", after set " << c.after_set);
    Reset();
    // Has to follow Reset, which would clear it. ScriptHttp leaves this field alone, so those two
    // may come in either order.
    Stubs().flags_after_set = c.after_set;
    ScriptHttp();

    servent* result = LookupHttp(c.on_entry);

    // Builds the full expected trace. Entry flags 0 with SERVENT_CDB after the open give set(0),
    // find, parsedb, close; with stay-open also set, the close is dropped.
    Trace want = {c.set_call};
    want.insert(want.end(), c.search.begin(), c.search.end());
    if (c.closed) want.push_back("close");
    EXPECT_EQ(CallTrace(), want);
    EXPECT_EQ(result, c.search.empty() ? nullptr : &sp_);
  }
}

// A non-zero answer of the probe means no record, even with record bytes
// delivered: no scan, `sp` untouched.
TEST_P(BothLookups, CdbProbeWithoutRecordFails) {
  // Takes in positive and negative answers, so a check for only 1 or only -1 would fail. A
  // matching record and text line are scripted as well, so using either despite the answer would
  // show in the trace.
  for (int find_result : {1, -1, INT_MIN}) {
    SCOPED_TRACE(find_result);
    Reset();
    ScriptHttp();
    Stubs().flags_after_set = SERVENT_CDB;
    Stubs().find_result = find_result;

    EXPECT_EQ(LookupHttp(), nullptr);
    EXPECT_EQ(CallTrace(), (Trace{"set(0)", "find", "close"}));
    ExpectSpUntouched();
  }
}

// Whatever _servent_parsedb returns is the result; the database is closed
// either way.
TEST_P(BothLookups, CdbResultIsParsedbResult) {
  struct Case {
    ParsedbResult parsedb;
    servent* want;
  } const cases[] = {
      {ParsedbResult::kSp, &sp_},
      {ParsedbResult::kOther, &OtherResult()},
      {ParsedbResult::kNull, nullptr},
  };
  // The wanted pointers are taken before Reset runs. They stay correct because Reset assigns to
  // sp_ in place and OtherResult is static.
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.parsedb));
    Reset();
    ScriptHttp();
    Stubs().flags_after_set = SERVENT_CDB;
    Stubs().parsedb_result = c.parsedb;

    EXPECT_EQ(LookupHttp(), c.want);
    EXPECT_EQ(CallTrace(), (Trace{"set(0)", "find", "parsedb", "close"}));
  }
}

// Yields names such as Lookups/BothLookups.CdbResultIsParsedbResult/ByName. A new Kind must be
// added to the values here, and KindName must give it a distinct name, or its tests do not run or
// clash.
INSTANTIATE_TEST_SUITE_P(Lookups, BothLookups,
                         testing::Values(Kind::kByName, Kind::kByPort),
                         [](const testing::TestParamInfo<Kind>& info) {
                           return KindName(info.param);
                         });

}  // namespace
