#include "shell/desktop_launcher.h"

int main(int argc, char** argv) {
  return corvanel::launcher_main(argc, argv);
}
