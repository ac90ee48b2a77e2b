#include "platform/console.h"

namespace corvanel {

// A Linux program inherits its terminal's standard streams.
void attach_parent_console() {}

}  // namespace corvanel
