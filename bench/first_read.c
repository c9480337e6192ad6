/* What reading a compiled database costs as the first call of a process,
 * beside the same call again, for the two ways a first open could read it:
 *   whole  as the library does: open, fstat, the file read whole into memory
 *          of its own, fstat, close (no checksum, no lookup)
 *   probe  open, then three small reads at the header, the slot table and
 *          the record area, as a probe of one key would make them, close
 * Prints what first_child.h says (each call is named first_lookup_*, for
 * callgrind's --toggle-collect in first_breakdown.sh).
 *   bench_first_read whole|probe DATABASE NAME PROTO   (NAME PROTO unused) */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "first_child.h"

static const char *database;

__attribute__((noinline)) static int first_lookup_whole(void) {
  int fd = open(database, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  struct stat st;
  int ok = fstat(fd, &st) == 0;
  size_t size = ok ? (size_t)st.st_size : 0;
  unsigned char *bytes = ok ? malloc(size) : NULL;
  ok = bytes != NULL && pread(fd, bytes, size, 0) == (ssize_t)size &&
       fstat(fd, &st) == 0;
  free(bytes);
  close(fd);
  return ok;
}

__attribute__((noinline)) static int first_lookup_probe(void) {
  int fd = open(database, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return 0;
  unsigned char header[136], slots[96], record[256];
  /* The slot table's and the record area's offsets, as the header holds
   * them (little-endian u32 at 20 and 24). */
  int ok = pread(fd, header, sizeof header, 0) == (ssize_t)sizeof header;
  unsigned slot_table = ok ? header[20] | header[21] << 8 | header[22] << 16 |
                                 (unsigned)header[23] << 24
                           : 0;
  ok = ok && pread(fd, slots, sizeof slots, slot_table) > 0 &&
       pread(fd, record, sizeof record, 136) > 0;
  close(fd);
  return ok;
}

int main(int argc, char **argv) {
  if (argc != 5) return 2;
  database = argv[2];
  if (strcmp(argv[1], "whole") == 0)
    FIRST_CHILD_RUN(first_lookup_whole());
  else if (strcmp(argv[1], "probe") == 0)
    FIRST_CHILD_RUN(first_lookup_probe());
  else
    return 2;
  return 0;
}
