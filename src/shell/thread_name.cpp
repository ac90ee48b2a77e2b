/*
 * Cuts the name to 15 bytes because pthread_setname_np refuses longer ones.
 */
#include "shell/thread_name.h"

#include <pthread.h>

namespace corvanel {

void name_this_thread(const std::string& name) {
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace corvanel
