// vl_velto: the mail server's virus filter (see vl_velto.h).
#include "vl_velto.h"

#include <cstdio>
#include <cstdlib>

#include "emsg.h"

// Jobs end inside do_cmdline_options, so the old status files are removed only when the command
// loop will run and write new ones.
int main(int argc, char **argv) {
  init();
  do_cmdline_options(argc, argv);
  remove("velto/lastupdate.dat");
  remove("vl_velto.status");
  init_velto();
  write_status();
  start_background_thread();
  imsg("Waiting for first command\n");
  command_loop(stdin, stdout);
  free_velto();
  cleanup();
  imsg("Done\n");
  return 0;
}
