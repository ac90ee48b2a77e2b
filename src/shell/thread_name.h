// Thread names, as a debugger and the system's process list show them.
#pragma once

#include <string>

namespace corvanel {

// Names the calling thread; Linux keeps the first 15 bytes of the name.
void name_this_thread(const std::string& name);

}  // namespace corvanel
