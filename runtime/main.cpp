// The process entry: Windows hands the runtime UTF-16 arguments through wmain.
#include "vorn/host.h"
#include "vorn/startup.h"
#include "vorn/sys.h"

#ifdef _WIN32
int wmain(int argc, wchar_t **argv)
#else
int main(int argc, char **argv)
#endif
{
  vorn_expand_command_line(&argc, &argv);
  vorn_main(argv);
  vorn_do_exit(0);
}
