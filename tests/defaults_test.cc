// Which form a fresh state opens at the default locations. This suite is
// linked against primitives whose defaults point into its own folder.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "cdbw.h"
#include "compile.h"
#include "netdb.h"
#include "servent.h"
#include "test_util.h"

namespace {

using servdb_test::read_file;
using servdb_test::set_mtime;
using servdb_test::write_file;

const std::string kText = SERVDB_TEST_SERVICES;
const std::string kDb = SERVDB_TEST_DATABASE;

// servdb build at the default locations.
void build_db() { servdb_test::build_db(kText, kDb); }

// The form a fresh state opens, and the port it finds for "svc".
int opened_form(int *port = nullptr) {
  struct servent_data sd = {};
  struct servent se;
  int form = setservent_r(1, &sd) == 0
                 ? sd.flags & (SERVENT_CDB | SERVENT_PLAINFILE)
                 : 0;
  if (port != nullptr) {
    struct servent *r = getservbyname_r("svc", "tcp", &se, &sd);
    *port = r ? ntohs(uint16_t(r->s_port)) : -1;
  }
  endservent_r(&sd);
  return form;
}

class Defaults : public testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(
        std::filesystem::path(kDb).parent_path());
    std::filesystem::remove(kDb);
    write_file(kText, "svc 1/tcp\n");
    set_mtime(kText, 1000000000);
  }
  void TearDown() override {
    std::filesystem::remove(kDb);
    std::filesystem::remove_all(kText);
  }
};

TEST_F(Defaults, ChoosesTheCurrentDatabaseElseTheText) {
  EXPECT_EQ(opened_form(), SERVENT_PLAINFILE);  // no database yet
  build_db();
  int port;
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  EXPECT_EQ(port, 1);

  // Edited text, database not rebuilt: the text answers until it is.
  write_file(kText, "svc 22/tcp\n");
  set_mtime(kText, 1000000000);  // same time, other size
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 22);
  write_file(kText, "svc 33/tcp\n");  // same size, other time
  set_mtime(kText, 1000000001);
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 33);
  build_db();
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  EXPECT_EQ(port, 33);

  // No text file: the database alone.
  std::filesystem::remove(kText);
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  EXPECT_EQ(port, 33);
}

// The identity: any write changes the ctime, so an edit that keeps the size
// and restores the mtime shows; the same bytes written anew (cp -p, a
// restored backup) keep the database, by its digest.
TEST_F(Defaults, SameSizeEditWithRestoredMtimeUsesTheText) {
  build_db();
  int port;
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  write_file(kText, "svc 9/tcp\n");  // same size, same mtime after this
  set_mtime(kText, 1000000000);
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 9);

  write_file(kText, "svc 1/tcp\n");  // the bytes it was built from
  set_mtime(kText, 1000000000);
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  EXPECT_EQ(port, 1);
  // Another file of those bytes, in place of the first (a new inode).
  write_file(kText + ".new", "svc 1/tcp\n");
  std::filesystem::rename(kText + ".new", kText);
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);
  // Another mtime, another size: stale without reading.
  write_file(kText, "svc 12/tcp\n");
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 12);
}

// A database of the format before this one is never used: the text is.
TEST_F(Defaults, OldFormatDatabaseIsPassedOver) {
  build_db();
  std::string bytes = read_file(kDb);
  bytes[4] = 1;  // version 1
  write_file(kDb, bytes);
  EXPECT_EQ(opened_form(), SERVENT_PLAINFILE);
}

// The database is current only while the text has the size and the
// modification time, to the nanosecond, that it was built from.
TEST_F(Defaults, StalenessComparesSizeSecondsAndNanoseconds) {
  write_file(kText, "svc 11/tcp\n");
  set_mtime(kText, 1000000000, 123456789);
  build_db();
  int port;
  EXPECT_EQ(opened_form(&port), SERVENT_CDB);  // the nanoseconds recorded
  EXPECT_EQ(port, 11);
  struct {
    const char *text;  // the edit
    time_t sec;
    long nsec;
    int form;
  } cases[] = {
      // Same size: only the time tells.
      {"svc 22/tcp\n", 1000000000, 123456788, SERVENT_PLAINFILE},
      {"svc 22/tcp\n", 1000000001, 123456789, SERVENT_PLAINFILE},
      {"svc 222/tcp\n", 1000000000, 123456789, SERVENT_PLAINFILE},  // size
      {"svc 11/tcp\n", 1000000000, 123456789, SERVENT_CDB},         // as built
  };
  for (const auto &c : cases) {
    write_file(kText, c.text);
    set_mtime(kText, c.sec, c.nsec);
    EXPECT_EQ(opened_form(&port), c.form) << c.text << c.sec << "." << c.nsec;
    if (c.form == SERVENT_PLAINFILE) {
      EXPECT_NE(port, 11) << c.text;
    }
  }
}

// A services text that cannot be read ends the scan as a failure that the
// state keeps, not as "no entry".
TEST_F(Defaults, ReadErrorOfTheTextIsKept) {
  struct {
    std::function<void()> make;
    int error;
  } cases[] = {
      {[] {
         std::filesystem::remove(kText);
         std::filesystem::create_directory(kText);
       },
       EISDIR},
      {[] {
         std::filesystem::remove_all(kText);
         std::filesystem::create_symlink("/proc/self/mem", kText);
       },
       EIO},
  };
  for (const auto &c : cases) {
    c.make();
    struct servent_data sd = {};
    struct servent se;
    ASSERT_EQ(setservent_r(1, &sd), 0);
    EXPECT_EQ(getservent_r(&se, &sd), nullptr);
    EXPECT_EQ(_servent_error(&sd), c.error);
    EXPECT_EQ(getservbyname_r("svc", nullptr, &se, &sd), nullptr);
    EXPECT_EQ(_servent_error(&sd), c.error);
    endservent_r(&sd);
    std::filesystem::remove_all(kText);
  }
}

TEST_F(Defaults, DamagedDatabaseIsPassedOver) {
  build_db();
  std::string bytes = read_file(kDb);
  bytes[5] ^= 0x40;  // version
  write_file(kDb, bytes);
  int port;
  EXPECT_EQ(opened_form(&port), SERVENT_PLAINFILE);
  EXPECT_EQ(port, 1);
  write_file(kDb, "");
  EXPECT_EQ(opened_form(), SERVENT_PLAINFILE);
}

TEST_F(Defaults, NothingToOpen) {
  std::filesystem::remove(kText);
  EXPECT_EQ(opened_form(), 0);
  struct servent_data sd = {};
  struct servent se;
  EXPECT_EQ(getservbyname_r("svc", nullptr, &se, &sd), nullptr);
  EXPECT_EQ(getservent_r(&se, &sd), nullptr);
  endservent_r(&sd);
}

}  // namespace
