// The program's entry point: start-up, the window or a self-test, shutdown.
#pragma once

namespace corvanel {

int launcher_main(int argc, char** argv);

}  // namespace corvanel
