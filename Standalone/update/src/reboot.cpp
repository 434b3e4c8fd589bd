/*
 * Asks the login service over the system bus to restart the machine and reports whether the call
 * succeeded.
 */
#include <systemd/sd-bus.h>

#include "client_update.h"
#include "m_log.h"

bool RebootMachine() {
  static const char* kWhere = "CStandaloneApp::InitInstance";
  // logind's Reboot on the system bus; not interactive: the user already said yes.
  sd_bus* bus = nullptr;
  int r = sd_bus_open_system(&bus);
  if (r < 0) {
    Q9LOG_ERROR(kWhere, "Cannot reach the system bus to restart the machine", r);
    return false;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                         "Reboot", &error, nullptr, "b", 0);
  if (r < 0) Q9LOG_ERROR(kWhere, "Reboot failed", error.name ? error.name : "", error.message ? error.message : "");
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  // The error and the bus are released on both outcomes; r still holds the call's result, negative
  // when it failed.
  return r >= 0;
}
