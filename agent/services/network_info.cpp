/*
 * Fills one network snapshot in a single pass and keeps no state between calls. The default route
 * is looked up first, because its interface name decides which entry of the interface list becomes
 * the primary one; the walk over that list then adds a text line for each non-loopback IPv4 entry
 * while there is room, with the MAC read from sysfs. A source that fails leaves just its own
 * fields empty, and flag bits record whether a primary interface, a route and a DNS server were
 * found.
 */
#include "services/network_info.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "services/host_paths.h"
#include "services/proc_table.h"

namespace {

using orvex::records::NetworkInfoReply;

template <size_t N>
void put(std::array<char, N> &field, const char *text) {
  std::snprintf(field.data(), N, "%s", text);
}

// The default route: its interface and its gateway in dotted form.
bool default_route(char (&iface)[16], char (&gateway)[INET_ADDRSTRLEN]) {
  char path[4096];
  std::snprintf(path, sizeof path, "%s/net/route", agent_host_paths_get().proc);
  return proc_table_find(path, [&](const char *line) {
    char name[16];
    unsigned long destination = 0, via = 0;
    unsigned flags = 0;
    if (std::sscanf(line, "%15s %lx %lx %x", name, &destination, &via, &flags) != 4) return false;
    // Bit 0x2 is RTF_GATEWAY, so a default route that goes straight to an interface without a
    // gateway is passed over.
    if (destination != 0 || (flags & 0x2u) == 0) return false;
    std::memcpy(iface, name, sizeof iface);
    in_addr a{};
    // The table prints the address as a hex number: on a little-endian board 0100A8C0 is stored as
    // the bytes C0 A8 00 01, which reads 192.168.0.1.
    a.s_addr = static_cast<uint32_t>(via);  // the kernel's own byte order
    if (inet_ntop(AF_INET, &a, gateway, sizeof gateway) == nullptr) gateway[0] = '\0';
    return true;
  });
}

// First line of /sys/class/net/<name>/address, at most 17 characters.
bool read_mac(const char *name, char (&mac)[18]) {
  char path[4096];
  std::snprintf(path, sizeof path, "%s/class/net/%s/address", agent_host_paths_get().sys, name);
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return false;
  char line[64];
  const bool ok = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  if (!ok) return false;
  line[std::strcspn(line, "\r\n")] = '\0';
  line[sizeof mac - 1] = '\0';
  std::memcpy(mac, line, sizeof mac);
  return mac[0] != '\0';
}

bool ipv4_text(const sockaddr *sa, char (&out)[INET_ADDRSTRLEN]) {
  if (sa == nullptr || sa->sa_family != AF_INET) return false;
  sockaddr_in sin;
  std::memcpy(&sin, sa, sizeof sin);
  return inet_ntop(AF_INET, &sin.sin_addr, out, sizeof out) != nullptr;
}

void read_dns(std::array<char, 64> &dns) {
  FILE *f = std::fopen(agent_host_paths_get().resolv_conf, "re");
  if (f == nullptr) return;
  char line[512];
  size_t used = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char server[64];
    if (std::sscanf(line, "nameserver %63s", server) != 1) continue;
    const size_t sep = used == 0 ? 0 : 1;
    // The 64-byte field holds 63 characters and a terminator: with 50 used, a comma and 12 more
    // give 63 and fit, while a comma and 13 more give 64 and end the reading, later servers
    // included.
    const size_t len = std::strlen(server);
    // A server that does not fit whole is left out, never cut into another
    // address.
    if (used + sep + len >= dns.size()) break;
    if (sep) dns[used++] = ',';
    std::memcpy(dns.data() + used, server, len);
    used += len;
    dns[used] = '\0';
  }
  std::fclose(f);
}

}  // namespace

void network_info_fill(const network_info_sources *sources, NetworkInfoReply *out) {
  *out = NetworkInfoReply{};
  auto *get = sources != nullptr && sources->get_ifaddrs ? sources->get_ifaddrs : getifaddrs;
  auto *release = sources != nullptr && sources->free_ifaddrs ? sources->free_ifaddrs : freeifaddrs;
  auto *hostname = sources != nullptr && sources->hostname ? sources->hostname : gethostname;

  char route_iface[16] = {};
  char gateway[INET_ADDRSTRLEN] = {};
  const bool route = default_route(route_iface, gateway);

  char host[65] = {};
  if (hostname(host, sizeof host - 1) == 0) {
    // The buffer is zeroed and its last byte kept from the call, so a name cut there is still
    // terminated; the result is then held to 63 characters.
    host[63] = '\0';
    put(out->hostname, host);
  }
  put(out->gateway, gateway);

  ifaddrs *list = nullptr;
  if (get(&list) == 0) {
    bool primary_is_route = false;
    bool have_primary = false;
    size_t used = 0;
    for (ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
      if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET || i->ifa_name == nullptr) continue;
      if ((i->ifa_flags & IFF_LOOPBACK) != 0) continue;
      out->interface_count++;
      char address[INET_ADDRSTRLEN] = {}, mask[INET_ADDRSTRLEN] = {};
      ipv4_text(i->ifa_addr, address);
      const bool have_mask = ipv4_text(i->ifa_netmask, mask);
      char mac[18] = {};
      const bool have_mac = read_mac(i->ifa_name, mac);
      if (used <= 510) {
        const int n = std::snprintf(out->interfaces.data() + used, out->interfaces.size() - used,
                                    "%s%s %s/%s mac=%s flags=0x%x", used == 0 ? "" : "\n", i->ifa_name,
                                    address, have_mask ? mask : "-", have_mac ? mac : "-", i->ifa_flags);
        // snprintf returns the length it wanted to write, so without this limit a cut line would
        // push used past the buffer.
        if (n > 0) used = std::min(used + static_cast<size_t>(n), out->interfaces.size() - 1);
      }
      const bool is_route = route && std::strcmp(i->ifa_name, route_iface) == 0;
      // The first entry is taken provisionally and gives way once, to the first entry on the
      // route's interface: with eth0, wlan0 and a route over wlan0, eth0 is stored and then
      // overwritten.
      if (!have_primary || (is_route && !primary_is_route)) {
        have_primary = true;
        primary_is_route = is_route;
        put(out->interface, i->ifa_name);
        put(out->ipv4, address);
        put(out->netmask, have_mask ? mask : "");
        put(out->mac, have_mac ? mac : "");
        out->flags = static_cast<uint16_t>((out->flags & ~NetworkInfoReply::kPrimaryUp) |
                                           ((i->ifa_flags & IFF_UP) != 0 ? NetworkInfoReply::kPrimaryUp : 0));
      }
    }
    if (have_primary) out->flags |= NetworkInfoReply::kPrimaryFound;
    release(list);
  }

  read_dns(out->dns);
  if (route) out->flags |= NetworkInfoReply::kDefaultRoute;
  if (out->dns[0] != '\0') out->flags |= NetworkInfoReply::kDnsFound;
}

void fill_network_info_payload(uint8_t out[NetworkInfoReply::kSize]) {
  NetworkInfoReply r;
  network_info_fill(nullptr, &r);
  orvex::records::encode(r, out);
}
