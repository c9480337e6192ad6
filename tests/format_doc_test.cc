// doc/format.md, the one description of the compiled database's layout,
// against the constants the reader and the writer use (cdb/cdb_format.h):
// its tables of the header, the slot and the block check, and the sizes and
// the version its text names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cdb/cdb_format.h"
#include "support/crc32c.h"

namespace {

namespace cdb = servdb::cdb;

// A file that can't be opened gives an empty string here, not an error; the header test asserts
// that the text isn't empty.
std::string read_doc() {
  std::ifstream in(SERVDB_FORMAT_DOC);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The file is read at the first call and kept, so the tests share one copy.
const std::string &doc() {
  static const std::string text = read_doc();
  return text;
}

// Blanks inside the cell stay: " a b " becomes "a b". The end is computed only when a non-blank
// was found, which means both searches succeeded.
std::string trim(const std::string &s) {
  size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The cells of each row of the first table after the line that starts with
// `heading`, without its head and its rule.
std::vector<std::vector<std::string>> table_after(const std::string &heading) {
  // Stays empty when the heading or a table after it is missing, which the callers' checks of the
  // row count then report.
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(doc());
  std::string line;
  bool found = false;
  while (std::getline(in, line) && !found) found = line.starts_with(heading);
  // The search for the heading has already read one line beyond it, so the table's head must stand
  // at least two lines below the heading. The skip doesn't stop at another heading: a section
  // without a table would yield the next section's.
  while (found && std::getline(in, line) && !line.starts_with("|")) {
  }
  // `line` is the table's head; the rule and the rows follow.
  bool rule = true;
  while (found && std::getline(in, line) && line.starts_with("|")) {
    if (rule) {
      rule = false;
      continue;
    }
    std::vector<std::string> cells;
    // Starts past the leading bar, and each cell ends at the next one: "| 0 | 4 | seed |" gives
    // "0", "4" and "seed". Text after the last bar is dropped, so a row needs its closing bar.
    size_t at = 1;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos;
         at = bar + 1)
      cells.push_back(trim(line.substr(at, bar - at)));
    rows.push_back(cells);
  }
  return rows;
}

size_t number(const std::string &cell) {
  size_t n = 0, used = 0;
  // stoul stops at the first character that is no digit and throws when there is no number at all.
  // Comparing the count used catches the rest: "4 bytes" uses 1 of 7 characters.
  n = std::stoul(cell, &used);
  EXPECT_EQ(used, cell.size()) << "not a number: " << cell;
  return n;
}

struct Field {
  size_t offset, size;
  std::string names;  // words the field's description holds
};

// The rows of an offset/size/field table, each as the constants give it,
// one after another from 0 to `total`.
void expect_table(const std::string &heading, const std::vector<Field> &want,
                  size_t total) {
  auto rows = table_after(heading);
  // Guards the indexing of `want` below. It leaves this function only; the calling test goes on.
  ASSERT_EQ(rows.size(), want.size()) << heading;
  size_t end = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(heading + ", row " + std::to_string(i + 1) + ": " +
                 rows[i].at(2));
    // A row with too few cells has already thrown in at(2) above, so this catches extra ones, such
    // as from a bar inside the description.
    ASSERT_EQ(rows[i].size(), 3u);
    EXPECT_EQ(number(rows[i][0]), want[i].offset);
    EXPECT_EQ(number(rows[i][1]), want[i].size);
    EXPECT_NE(rows[i][2].find(want[i].names), std::string::npos)
        << "expected to name " << want[i].names;
    // Checks the constants themselves, not the document: each field must start where the one
    // before ended, so `want` has to be listed in file order.
    EXPECT_EQ(want[i].offset, end) << "a gap or an overlap before it";
    end = want[i].offset + want[i].size;
  }
  EXPECT_EQ(end, total) << heading;
}

// Whether the text says `phrase`, read with each run of blanks and line
// breaks as one space.
void expect_in_doc(const std::string &phrase) {
  // Built once, at the first call. "a\n  b" becomes "a b" and leading blanks vanish, so a phrase
  // must use single spaces to be found.
  static const std::string flowed = [] {
    std::string out;
    for (char c : doc()) {
      bool blank = c == ' ' || c == '\n' || c == '\t';
      if (!blank)
        out += c;
      else if (!out.empty() && out.back() != ' ')
        out += ' ';
    }
    return out;
  }();
  EXPECT_NE(flowed.find(phrase), std::string::npos)
      << "doc/format.md does not say \"" << phrase << "\"";
}

TEST(FormatDoc, HeaderTableIsTheHeadersLayout) {
  // Stops here with the path when the document couldn't be read, instead of failing later on a row
  // count.
  ASSERT_FALSE(doc().empty()) << SERVDB_FORMAT_DOC;
  const std::string version = std::to_string(cdb::kVersion);
  expect_table(
      "## Header",
      {
          {cdb::kMagicAt, sizeof cdb::kMagic,
           "magic `" + std::string(cdb::kMagic, sizeof cdb::kMagic) + "`"},
          {cdb::kVersionAt, 4, "version, " + version},
          {cdb::kRecordCountAt, 4, "number of records"},
          {cdb::kSlotCountAt, 4, "number of slots"},
          {cdb::kIndexAt, 4, "record index"},
          {cdb::kSlotsAt, 4, "slot table"},
          {cdb::kRecordsAt, 4,
           "record area (" + std::to_string(cdb::kBlockPayload) + ")"},
          {cdb::kRecordsSizeAt, 4, "size of the record area"},
          {cdb::kFileSizeAt, 4, "size of the whole file"},
          {cdb::kSourceMtimeNsecAt, 4, "mtime, nanoseconds"},
          {cdb::kSourceCtimeNsecAt, 4, "ctime, nanoseconds"},
          {cdb::kBlockSizeAt, 4,
           "block size, " + std::to_string(cdb::kBlockSize)},
          {cdb::kSeedAt, 16, "seed"},
          {cdb::kSourceDevAt, 8, "st_dev"},
          {cdb::kSourceInoAt, 8, "st_ino"},
          {cdb::kSourceSizeAt, 8, "source size"},
          {cdb::kSourceMtimeSecAt, 8, "mtime, seconds"},
          {cdb::kSourceCtimeSecAt, 8, "ctime, seconds"},
          {cdb::kSourceDigestAt, cdb::kSourceDigestSize, "SHA-256"},
      },
      cdb::kHeaderSize);
  expect_in_doc("## Header (" + std::to_string(cdb::kHeaderSize) + " bytes");
}

TEST(FormatDoc, SlotTableIsTheSlotsLayout) {
  expect_table("## Slot table",
               {
                   {cdb::kSlotHashAt, 4, "hash of the key"},
                   {cdb::kSlotRecordAt, 4, "record's length field"},
                   {cdb::kSlotKeyAt, 4, "bits 0–30"},
               },
               cdb::kSlotSize);
  // The flag and the mask split a 32-bit word between them without overlap: the top bit, and
  // 0x7fffffff for the 31 below it.
  EXPECT_EQ(cdb::kKeyWithProto, 1u << 31);  // "bit 31" in the table
  EXPECT_EQ(cdb::kKeyPosMask, (1u << 31) - 1);
  // The search compares bytes, so the multiplication sign here must be the very character the
  // document uses, not the letter x.
  expect_in_doc("S slots of " + std::to_string(cdb::kSlotSize) + " bytes (" +
                std::to_string(cdb::kBlockPayload) + " = " +
                std::to_string(cdb::kBlockPayload / cdb::kSlotSize) + " × " +
                std::to_string(cdb::kSlotSize));
}

TEST(FormatDoc, BlocksAreAsTheTextSays) {
  expect_in_doc("blocks of " + std::to_string(cdb::kBlockSize) + " bytes");
  expect_in_doc(std::to_string(cdb::kBlockPayload) + " bytes of payload");
  int bits = 0;
  while ((uint64_t{1} << bits) < cdb::kMaxBlocks + 1) ++bits;
  // The loop above finds the smallest power of two that is large enough; this requires an exact
  // one. A limit of 7 blocks gives 8 and 3 bits, while 8 blocks would give 9, stop at 16 and fail
  // here.
  ASSERT_EQ(uint64_t{1} << bits, cdb::kMaxBlocks + 1);
  expect_in_doc("at most 2^" + std::to_string(bits) + " − 1 blocks");
}

// The block check's table read as a recipe: its rows in order, filled as
// they say, give the CRC-32C that block_check computes.
TEST(FormatDoc, BlockCheckTableIsWhatTheCheckCovers) {
  auto rows = table_after("### The block check");
  ASSERT_EQ(rows.size(), 5u);
  // All sixteen bytes of the two halves differ, so swapped halves or a reversed byte order give
  // other input to the checksum.
  const cdb::Seed seed{0x0123456789abcdefu, 0xfedcba9876543210u};
  const uint32_t index = 7;
  std::vector<unsigned char> payload(cdb::kBlockPayload);
  // As 31 is odd, the values run through all 256 bytes before they repeat: 5, 36, 67 and so on. A
  // shifted payload would not look the same.
  for (size_t i = 0; i < payload.size(); ++i)
    payload[i] = static_cast<unsigned char>(i * 31 + 5);
  std::vector<unsigned char> bytes;
  // Appends the low n bytes of v, least significant first: put(7, 4) adds 07 00 00 00. n may be at
  // most 8, since a shift by 64 bits is undefined.
  auto put = [&bytes](uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) bytes.push_back((v >> (8 * i)) & 0xff);
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.at(1));
    // The width comes from the document, so a wrong size in the table changes the bytes and with
    // them the checksum.
    size_t n = number(row.at(0));
    const std::string &what = row.at(1);
    // The first matching word decides, so a row's description must not hold a word tested before
    // its own.
    if (what.find("k0") != std::string::npos) {
      EXPECT_EQ(n, 8u);
      EXPECT_NE(what.find("offset " + std::to_string(cdb::kSeedAt)),
                std::string::npos);
      put(seed.k0, n);
    } else if (what.find("k1") != std::string::npos) {
      EXPECT_EQ(n, 8u);
      // The second half of the seed lies 8 bytes after the first in the header.
      EXPECT_NE(what.find("offset " + std::to_string(cdb::kSeedAt + 8)),
                std::string::npos);
      put(seed.k1, n);
    } else if (what.find("version") != std::string::npos) {
      EXPECT_NE(what.find("version, " + std::to_string(cdb::kVersion)),
                std::string::npos);
      put(cdb::kVersion, n);
    } else if (what.find("number") != std::string::npos) {
      put(index, n);
    } else if (what.find("payload") != std::string::npos) {
      EXPECT_EQ(n, cdb::kBlockPayload);
      bytes.insert(bytes.end(), payload.begin(), payload.end());
    } else {
      ADD_FAILURE() << "a row the check does not cover";
    }
  }
  // The sum is of the bytes the rows produced, which ties the prose to the table's own sizes.
  expect_in_doc("these " + std::to_string(bytes.size()) + " bytes");
  // Rows in another order than block_check uses would fail here, even with every size right.
  EXPECT_EQ(servdb::support::crc32c(0, bytes.data(), bytes.size()),
            cdb::block_check(seed, index, payload.data()));
}

}  // namespace
