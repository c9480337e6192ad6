/* A program that links servdb and embeds the system's Perl, whose
 * getservbyname calls the system's getservbyname_r: prints Perl's port for
 * ssh/tcp, which must be the system's, after a lookup of servdb's over the
 * services file named on the command line. */
#include <EXTERN.h>
#include <perl.h>
#include <servdb/netdb.h>
#include <stdio.h>
#include <string.h>

static PerlInterpreter *my_perl;

int main(int argc, char **argv, char **env) {
  char *args[] = {
      "", "-e", "my @s = getservbyname('ssh', 'tcp'); print $s[2] // -1", NULL};
  struct servent_data sd;
  struct servent se;
  memset(&sd, 0, sizeof sd);
  if (argc != 2 || _servent_open(&sd, argv[1]) != 0) return 1;
  if (_getservbyname_r("ssh", "tcp", &se, &sd) == NULL) return 1;
  _endservent_r(&sd);
  PERL_SYS_INIT3(&argc, &argv, &env);
  my_perl = perl_alloc();
  perl_construct(my_perl);
  perl_parse(my_perl, NULL, 3, args, NULL);
  perl_run(my_perl);
  perl_destruct(my_perl);
  perl_free(my_perl);
  PERL_SYS_TERM();
  printf("\n");
  return 0;
}
