// The module's one exported entry point.
#include "platform/window_module.h"

extern "C" __attribute__((visibility("default"))) const corvanel::WindowModule*
corvanel_window_module() {
  // Filled by position, so the order must match WindowModule's members; being static, the table
  // stays valid after the call returns.
  static const corvanel::WindowModule module{
      &corvanel::gtk::load_window_shell, &corvanel::gtk::show_error_box, &corvanel::gtk::ask_yes_no,
      &corvanel::gtk::open_in_default_browser};
  return &module;
}
