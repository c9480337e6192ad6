/* The floor of a first lookup in a compiled database of checked blocks, as
 * the first call of a process and again: one stat of the database, an
 * open, and three reads of one block each, at the header's block, at the
 * slot table's first block and at the record area's first block (where a
 * probe of one key reads), then a close. Prints what first_child.h says.
 *   bench_first_floor DATABASE NAME PROTO   (NAME PROTO unused) */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "first_child.h"

enum { kBlock = 4096, kPayload = kBlock - 4 };

static const char *database;

static unsigned le32(const unsigned char *p) {
  return p[0] | p[1] << 8 | p[2] << 16 | (unsigned)p[3] << 24;
}

__attribute__((noinline)) static int first_lookup(void) {
  struct stat st;
  if (stat(database, &st) != 0) return 0;
  int fd = open(database, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  static unsigned char block[3][kBlock];
  int ok = pread(fd, block[0], kBlock, 0) == kBlock;
  /* The slot table's and the record area's logical offsets, in the header
   * (u32 at 20 and 24); logical offset L lies in block L / kPayload. */
  off_t slots = ok ? (off_t)(le32(block[0] + 20) / kPayload) * kBlock : 0;
  off_t records = ok ? (off_t)(le32(block[0] + 24) / kPayload) * kBlock : 0;
  ok = ok && pread(fd, block[1], kBlock, slots) == kBlock &&
       pread(fd, block[2], kBlock, records) == kBlock;
  close(fd);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 4) return 2;
  database = argv[1];
  FIRST_CHILD_RUN(first_lookup());
  return 0;
}
