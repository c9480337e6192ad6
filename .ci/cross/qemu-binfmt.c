/*
 * The binfmt_misc interpreter of .ci/cross/binfmt-ns.sh, linked statically:
 * runs a target program under the qemu-user named by SERVDB_QEMU.
 *
 * The kernel calls it as `qemu-binfmt PATH ARGV0 ARG...` (flag P). The
 * loader variables that the test gives the target program (LD_PRELOAD of an
 * interposer, LD_LIBRARY_PATH of a name-service module) are handed to the
 * target's loader with -E and taken out of qemu's own environment, so the
 * host's loader never tries to load the target's libraries into qemu. Being
 * static, this program is not loaded by the host's loader either. The
 * target's loader gets QEMU_LD_PREFIX/lib last on its LD_LIBRARY_PATH: it
 * reads the host's loader cache, which may name the host's own 32-bit C
 * library (Debian's libc6-i386), of another build than the target's loader.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  static const char *const moved[] = {"LD_PRELOAD", "LD_LIBRARY_PATH"};
  const char *qemu = getenv("SERVDB_QEMU");
  const char *prefix = getenv("QEMU_LD_PREFIX");
  if (qemu == NULL || prefix == NULL || argc < 3) {
    fprintf(stderr, "qemu-binfmt: SERVDB_QEMU or QEMU_LD_PREFIX unset, "
                    "or no program\n");
    return 127;
  }
  char **args = calloc((size_t)argc + 8, sizeof *args);
  if (args == NULL) return 127;
  int n = 0;
  args[n++] = (char *)qemu;
  args[n++] = "-0";
  args[n++] = argv[2];
  for (size_t i = 0; i < sizeof moved / sizeof *moved; ++i) {
    const char *v = getenv(moved[i]);
    int libs = strcmp(moved[i], "LD_LIBRARY_PATH") == 0;
    if (v == NULL && !libs) continue;
    size_t len = strlen(moved[i]) + (v ? strlen(v) : 0) + strlen(prefix) + 8;
    char *set = malloc(len);
    if (set == NULL) return 127;
    if (libs)
      snprintf(set, len, "%s=%s%s%s/lib", moved[i], v ? v : "", v ? ":" : "",
               prefix);
    else
      snprintf(set, len, "%s=%s", moved[i], v);
    args[n++] = "-E";
    args[n++] = set;
    unsetenv(moved[i]);
  }
  args[n++] = argv[1];
  for (int i = 3; i < argc; ++i) args[n++] = argv[i];
  args[n] = NULL;
  execv(qemu, args);
  perror(qemu);
  return 127;
}
