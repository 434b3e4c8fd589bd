// systemd-resolved's link settings over the system bus.
#include <arpa/inet.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "settings.h"
#include "win/types.h"

namespace q9resolver {

namespace {

constexpr const char* kResolve = "org.freedesktop.resolve1";
constexpr const char* kResolvePath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";
constexpr const char* kLink = "org.freedesktop.resolve1.Link";
// The bound of one call: the relay's worker reads these settings and a stop
// waits 5 s for it, while the bus's own default is 25 s.
constexpr std::uint64_t kCallTimeoutUsec = 2 * 1000 * 1000;

// Error names are looked at before the number, so an unknown link and a daemon that is not on the
// bus both become ERROR_NOT_FOUND. Anything else goes by the errno in r, with EIO when r is not
// negative.
LSTATUS FromBus(int r, const sd_bus_error* e) {
  if (e && sd_bus_error_has_name(e, "org.freedesktop.resolve1.NoSuchLink")) return ERROR_NOT_FOUND;
  if (e && (sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.ServiceUnknown") ||
            sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.NameHasNoOwner")))
    return ERROR_NOT_FOUND;
  if (e && sd_bus_error_has_name(e, "org.freedesktop.DBus.Error.AccessDenied")) return ERROR_ACCESS_DENIED;
  return static_cast<LSTATUS>(Win32FromErrno(r < 0 ? -r : EIO));
}

// The message and error of one call, freed together.
struct Reply {
  // Strings and byte arrays read from the message point into it, so they have to be copied or
  // converted before this object goes out of scope.
  sd_bus_message* message = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  ~Reply() {
    sd_bus_message_unref(message);
    sd_bus_error_free(&error);
  }
};

// Keeps the search list and the name servers as settings of a link in systemd-resolved. A read
// asks the manager for the link's object path and then fetches a property of that object; a write
// calls the manager with the link's index. The connection is opened by the first call that needs
// it and closed with the object. After a call has timed out, the object answers ERROR_TIMEOUT to
// everything that needs the bus.
class Resolved : public Settings {
 public:
  explicit Resolved(std::uint32_t searchLink) : searchLink_(searchLink) {}
  ~Resolved() override {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  LSTATUS Search(std::vector<std::string>* domains) override {
    std::vector<std::pair<std::string, bool>> all;
    // ERROR_SUCCESS is 0, so this form, used throughout, returns early only on an error.
    if (LSTATUS r = Domains(searchLink_, &all)) return r;
    domains->clear();
    for (const auto& [name, routingOnly] : all)
      if (!routingOnly) domains->push_back(name);
    // A link with nothing but routing-only domains reads as an unset value, the same as one with
    // no domains.
    return domains->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  }

  LSTATUS SetSearch(const std::vector<std::string>& domains) override {
    // The link's routing-only domains stay as they are.
    std::vector<std::pair<std::string, bool>> all;
    if (LSTATUS r = Domains(searchLink_, &all)) return r;
    // The call replaces the link's whole list, so the entries to keep must be sent again. With (a,
    // false) and (b, true) on the link, setting c sends (c, false), (b, true).
    std::vector<std::pair<std::string, bool>> next;
    for (const auto& d : domains) next.emplace_back(d, false);
    for (const auto& d : all)
      if (d.second) next.push_back(d);
    return SetDomains(searchLink_, next);
  }

  // False makes ParametersKey leave the Domain value to the registry layer, so the two methods
  // below have no setting to work on.
  bool HasDomain() const override { return false; }
  LSTATUS Domain(std::string*) override { return ERROR_FILE_NOT_FOUND; }
  LSTATUS SetDomain(const std::string&) override { return ERROR_NOT_SUPPORTED; }
  bool OwnsServers(std::uint32_t link) const override { return link != 0; }

  LSTATUS NameServers(std::uint32_t link, std::vector<std::string>* servers) override {
    std::string path;
    if (LSTATUS r = LinkPath(link, &path)) return r;
    Reply reply;
    int r = sd_bus_get_property(bus_, kResolve, path.c_str(), kLink, "DNS", &reply.error, &reply.message, "a(iay)");
    if (r < 0) return Failed(r, &reply.error);
    servers->clear();
    if (sd_bus_message_enter_container(reply.message, 'a', "(iay)") < 0) return ERROR_INVALID_DATA;
    // The result is positive for an entry, 0 at the end of the array and negative on an error,
    // which the check after the loop picks up.
    while ((r = sd_bus_message_enter_container(reply.message, 'r', "iay")) > 0) {
      std::int32_t family = 0;
      const void* bytes = nullptr;
      std::size_t size = 0;
      if (sd_bus_message_read(reply.message, "i", &family) < 0 ||
          sd_bus_message_read_array(reply.message, 'y', &bytes, &size) < 0)
        return ERROR_INVALID_DATA;
      char text[INET6_ADDRSTRLEN] = {};
      // inet_ntop reads 4 or 16 bytes by the family alone, so the size must match first. An entry
      // that does not match is skipped, and the rest still count.
      if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
        if (inet_ntop(family, bytes, text, sizeof text)) servers->push_back(text);
      sd_bus_message_exit_container(reply.message);
    }
    if (r < 0) return ERROR_INVALID_DATA;
    return servers->empty() ? ERROR_FILE_NOT_FOUND : ERROR_SUCCESS;
  }

  // Once r is negative the remaining build steps are skipped and Send turns it into the result.
  // Nothing is sent until the whole list has been parsed, so one bad address leaves the link's
  // servers as they were.
  LSTATUS SetNameServers(std::uint32_t link, const std::vector<std::string>& servers) override {
    if (LSTATUS r = Bus()) return r;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kResolve, kResolvePath, kManager, "SetLinkDNS");
    if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<std::int32_t>(link));
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (const auto& s : servers) {
      unsigned char bytes[16];
      // IPv4 is tried first. A scope such as "%eth0" is cut off, because an entry carries just the
      // family and the address bytes.
      std::int32_t family = inet_pton(AF_INET, s.c_str(), bytes) == 1 ? AF_INET
                            : inet_pton(AF_INET6, s.substr(0, s.find('%')).c_str(), bytes) == 1 ? AF_INET6
                                                                                                    : 0;
      if (!family) {
        sd_bus_message_unref(m);
        return ERROR_INVALID_DATA;
      }
      if (r >= 0) r = sd_bus_message_open_container(m, 'r', "iay");
      if (r >= 0) r = sd_bus_message_append(m, "i", family);
      if (r >= 0) r = sd_bus_message_append_array(m, 'y', bytes, family == AF_INET ? 4 : 16);
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    return Send(m, r);
  }

 private:
  LSTATUS Bus() {
    // A daemon that let one call run out is not asked again through this
    // object: the reader's later calls fail at once instead of each waiting.
    if (timedOut_) return ERROR_TIMEOUT;
    if (bus_) return ERROR_SUCCESS;
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
      // Keeps the "not connected" state, so a later call tries to connect again.
      bus_ = nullptr;
      return static_cast<LSTATUS>(Win32FromErrno(-r));
    }
    // Send passes 0 as its own timeout, which selects this default. One read makes two calls,
    // GetLink and the property, so their waits add up to 4 s at most, below the 5 s a stop allows.
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
    return ERROR_SUCCESS;
  }

  LSTATUS LinkPath(std::uint32_t link, std::string* path) {
    if (link == 0) return ERROR_NOT_FOUND;  // no default route: no link holds the search list
    if (LSTATUS r = Bus()) return r;
    Reply reply;
    int r = sd_bus_call_method(bus_, kResolve, kResolvePath, kManager, "GetLink", &reply.error, &reply.message, "i",
                               static_cast<std::int32_t>(link));
    if (r < 0) return Failed(r, &reply.error);
    const char* p = nullptr;
    if (sd_bus_message_read(reply.message, "o", &p) < 0 || !p) return ERROR_INVALID_DATA;
    *path = p;
    return ERROR_SUCCESS;
  }

  LSTATUS Domains(std::uint32_t link, std::vector<std::pair<std::string, bool>>* domains) {
    std::string path;
    if (LSTATUS r = LinkPath(link, &path)) return r;
    Reply reply;
    int r = sd_bus_get_property(bus_, kResolve, path.c_str(), kLink, "Domains", &reply.error, &reply.message, "a(sb)");
    if (r < 0) return Failed(r, &reply.error);
    domains->clear();
    if (sd_bus_message_enter_container(reply.message, 'a', "(sb)") < 0) return ERROR_INVALID_DATA;
    const char* name = nullptr;
    // sd-bus stores a D-Bus boolean as an int, so a bool variable would be too small here.
    int routingOnly = 0;
    while ((r = sd_bus_message_read(reply.message, "(sb)", &name, &routingOnly)) > 0)
      domains->emplace_back(name ? name : "", routingOnly != 0);
    return r < 0 ? ERROR_INVALID_DATA : ERROR_SUCCESS;
  }

  LSTATUS SetDomains(std::uint32_t link, const std::vector<std::pair<std::string, bool>>& domains) {
    if (link == 0) return ERROR_NOT_FOUND;
    if (LSTATUS r = Bus()) return r;
    sd_bus_message* m = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &m, kResolve, kResolvePath, kManager, "SetLinkDomains");
    if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<std::int32_t>(link));
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(sb)");
    for (const auto& [name, routingOnly] : domains)
      if (r >= 0) r = sd_bus_message_append(m, "(sb)", name.c_str(), routingOnly ? 1 : 0);
    if (r >= 0) r = sd_bus_message_close_container(m);
    return Send(m, r);
  }

  // Sends a built call and drops its answer; takes the message.
  LSTATUS Send(sd_bus_message* m, int built) {
    // A failed build ends here with its message released; the pointer may still be null if
    // creating it failed, which unref accepts.
    if (built < 0) {
      sd_bus_message_unref(m);
      return static_cast<LSTATUS>(Win32FromErrno(-built));
    }
    Reply reply;
    int r = sd_bus_call(bus_, m, 0, &reply.error, &reply.message);
    sd_bus_message_unref(m);
    return r < 0 ? Failed(r, &reply.error) : ERROR_SUCCESS;
  }

  LSTATUS Failed(int r, const sd_bus_error* e) {
    // Set once and not cleared, so Bus refuses from then on for the life of this object.
    if (r == -ETIMEDOUT) timedOut_ = true;
    return FromBus(r, e);
  }

  // Index of the link whose domains are the search list; with 0, reads and writes of it give
  // ERROR_NOT_FOUND.
  std::uint32_t searchLink_;
  sd_bus* bus_ = nullptr;
  bool timedOut_ = false;
};

}  // namespace

std::shared_ptr<Settings> ResolvedSettings(std::uint32_t searchLink) { return std::make_shared<Resolved>(searchLink); }

}  // namespace q9resolver
